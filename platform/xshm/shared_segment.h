// Memory an X server maps as well, over XCB (MIT-SHM 1.2): the segment is handed to the
// server as a file descriptor. A System V segment would be named by an id, and a server
// in another IPC namespace reads that id in its own: there it names nothing, or the
// segment of some other program. A descriptor names this memory wherever it goes.
// Used by the Linux sides of the swap chain and of the screen capture; XCB reports
// errors as values, so nothing here reaches Xlib's process-wide error handler.
#pragma once

#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace xshm {

// Whether the connection's server takes segments as descriptors (MIT-SHM 1.2 or later).
// One round trip.
bool TakesDescriptors(xcb_connection_t* conn);

struct Segment {
  xcb_shm_seg_t id = 0;  // the server's name of it on the connection; 0: none
  // The mapping; it stays while any holder keeps it, after the server has let go.
  std::shared_ptr<uint8_t> memory;
  size_t bytes = 0;
  explicit operator bool() const { return id != 0; }
};

// `bytes` of fresh memory (named `name` in /proc) attached to the connection's server,
// which may write into it unless `readOnly`; an empty segment when the server does not
// take descriptors or refuses. Waits for the server's answer. The server lets go of it
// with xcb_shm_detach or when the connection closes.
Segment Attach(xcb_connection_t* conn, size_t bytes, bool readOnly, const char* name);

}  // namespace xshm
