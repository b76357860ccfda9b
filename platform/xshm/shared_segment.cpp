/*
 * Creates anonymous shared memory with memfd and hands its descriptor to the X server through
 * MIT-SHM's fd attach, once the server reports version 1.2 or later. Attach runs the version check
 * first, so each attach costs two round trips.
 */
#include "xshm/shared_segment.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

namespace xshm {

bool TakesDescriptors(xcb_connection_t* conn) {
  if (!conn || xcb_connection_has_error(conn)) return false;
  const xcb_query_extension_reply_t* shm = xcb_get_extension_data(conn, &xcb_shm_id);
  if (!shm || !shm->present) return false;
  xcb_shm_query_version_reply_t* v = xcb_shm_query_version_reply(conn, xcb_shm_query_version(conn), nullptr);
  // Accepts 1.2 and anything newer: 1.1 fails, 2.0 passes.
  const bool fds = v && (v->major_version > 1 || (v->major_version == 1 && v->minor_version >= 2));
  std::free(v);
  return fds;
}

Segment Attach(xcb_connection_t* conn, size_t bytes, bool readOnly, const char* name) {
  Segment segment;
  if (bytes == 0 || !TakesDescriptors(conn)) return segment;
  const int fd = memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) return segment;
  void* memory = MAP_FAILED;
  // A failed ftruncate leaves MAP_FAILED, so both failures share the close below.
  if (ftruncate(fd, off_t(bytes)) == 0) memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (memory == MAP_FAILED) {
    close(fd);
    return segment;
  }
  // From here the deleter unmaps on every return, including a refused attach.
  std::shared_ptr<uint8_t> mapping(static_cast<uint8_t*>(memory), [bytes](uint8_t* p) { munmap(p, bytes); });
  const xcb_shm_seg_t id = xcb_generate_id(conn);
  // XCB closes the descriptor once it is sent; the mapping stays.
  xcb_generic_error_t* error = xcb_request_check(conn, xcb_shm_attach_fd_checked(conn, id, fd, readOnly ? 1 : 0));
  if (error || xcb_connection_has_error(conn)) {
    std::free(error);
    return segment;
  }
  // Only here does id become nonzero, so every earlier return tests false.
  segment.id = id;
  segment.memory = std::move(mapping);
  segment.bytes = bytes;
  return segment;
}

}  // namespace xshm
