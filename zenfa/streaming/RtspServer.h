// The RTSP screen server: the primary screen as one live H.264 stream on a mount path,
// one capture and one encoder shared by all clients. Its GLib loop runs on a main
// context of its own in a thread of its own (the UI thread's GTK loop owns the default
// context).
//
// Start, Stop and IsRunning are called on the UI thread only; the module state they
// change has no lock. Outcomes and faults go to "RtspServer.log" in the data folder.
#pragma once

#include <cstdint>
#include <string>

namespace RtspServer {

// Clients served at once: far more than the readers of one classroom (each group screen
// that shows this one, and the classroom host). A client beyond it is closed as soon as it
// connects; the first refused has a line in "RtspServer.log", the others are counted (a
// line at most once a minute, the rest as the server stops).
constexpr int kMaxClients = 64;

// Serves the screen at rtsp://host:port + mountPath, encoded at width x height (each
// rounded down to even). Nothing happens while the server runs. The outcome is read with
// IsRunning: a port that cannot be bound leaves the server stopped.
void Start(int32_t port, const std::string& mountPath, int32_t width, int32_t height);
// Closes every client connection, stops listening and ends the loop thread.
void Stop();
bool IsRunning();

}  // namespace RtspServer

namespace streaming {

// Encoding size and bitrates (kbit/s) of the server for a screen size.
struct ServerEncoding {
  int32_t width, height;
  int32_t qsvBitrate, x264Bitrate;
};
ServerEncoding ServerEncodingFor(int32_t width, int32_t height);

// How many media the server's factory has configured since the process started (one per
// shared media, not one per client). Any thread.
int ServerMediaConfigured();

}  // namespace streaming
