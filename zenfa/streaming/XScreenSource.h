// The X screen as a live GStreamer source, the stand-in of the Direct3D 11 screen capture
// on X11. It speaks XCB on a connection of its own and never grabs the server.
//
// Why not ximagesrc: it grabs the X server around every frame and, while the grab is
// held, takes libX11's process-wide lock (XShmGetImage looks its extension up under it).
// Any other thread of the process that opens a display at that moment (SDL_Init of the
// display thread, a pipeline being parsed) holds that lock while it waits for the server
// to accept its connection, which the grabbed server never does: the capture, the
// opener and every X client of the machine wait for ever. XCB keeps no lock shared
// between connections, and without a grab the server never waits on us.
#pragma once

namespace streaming {

// The element's factory name, registered with GStreamer on the first call (any thread;
// GStreamer is initialised when it was not yet). Properties: "show-pointer" (boolean,
// true: the pointer drawn in through XFixes) and "display-name" (text, default: the
// DISPLAY variable). Caps: BGRx at the root window's size, any frame rate (30/1 when
// free); frames are paced on the pipeline clock. When the screen changes size the frames
// go on: at the new size where the pipeline takes it (it is offered first), else at the
// negotiated size with the new screen fitted into it.
const char* XScreenSourceName();

}  // namespace streaming
