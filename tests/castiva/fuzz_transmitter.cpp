// What a transmitter sends the receiver service: the control hello, and RTP datagrams
// through the player's unwrapping into FFmpeg's MPEG-TS demuxer and H.264 decoder.
// Input: a first byte choosing the path; for RTP, datagrams each prefixed by a 16-bit
// big-endian length.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "winrt/Windows.Media.Playback.h"
#include "winrt/miracast_wire.h"
#include "winrt/winrt_testing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  data++;
  size--;
  if (mode < 128) {
    miracast_wire::Hello hello;
    size_t consumed = 0;
    std::string error;
    auto status = miracast_wire::ParseHello(reinterpret_cast<const char*>(data), size, &hello, &consumed, &error);
    if (status == miracast_wire::HelloStatus::Complete && (consumed > size || hello.rtpPort == 0)) __builtin_trap();
    return 0;
  }
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM, 0, pair) != 0) return 0;
  int big = 4 << 20;
  setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  size_t pos = 0;
  while (size - pos >= 2) {
    size_t n = (size_t(data[pos]) << 8) | data[pos + 1];
    pos += 2;
    n = std::min(n, size - pos);
    // A full queue drops the rest, as a busy socket would.
    if (send(pair[0], data + pos, n, MSG_DONTWAIT) < 0) break;
    pos += n;
  }
  close(pair[0]);
  auto source = winrt_testing::DatagramSource(pair[1], "fuzz");
  source.Close();  // the player reads what is queued, then sees the end
  winrt::Windows::Media::Playback::MediaPlayer player;
  player.IsVideoFrameServerEnabled(true);
  player.Source(source);
  player.Play();
  while (!winrt_testing::PlayerFinished(player)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  player.Close();
  return 0;
}
