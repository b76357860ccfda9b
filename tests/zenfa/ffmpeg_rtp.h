// The RTP packets FFmpeg's RTP muxer sends for a clip, caught on a loopback UDP socket.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "zenfa/media_test_util.h"

namespace media_test {

// Packets of `ffmpeg -f rtp` for an Annex-B file, at most pktSize bytes each; empty when
// the sender failed.
inline std::vector<Bytes> FfmpegRtpPackets(const std::string& src, int pktSize) {
  std::vector<Bytes> packets;
  int sock = socket(AF_INET, SOCK_DGRAM, 0);
  if (sock < 0) return packets;
  int big = 4 << 20;
  setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(sock);
    return packets;
  }
  const int port = ntohs(addr.sin_port);
  std::atomic<bool> done{false};
  int status = -1;
  // -re paces the sender so the loopback socket never overflows, even on a busy machine.
  std::thread sender([&] {
    status = Shell("ffmpeg -nostdin -loglevel error -re -i " + src + " -c copy -f rtp 'rtp://127.0.0.1:" +
                   std::to_string(port) + "?pkt_size=" + std::to_string(pktSize) + "' > /dev/null");
    done = true;
  });
  for (;;) {
    pollfd pfd{sock, POLLIN, 0};
    if (poll(&pfd, 1, 1000) <= 0) {
      if (done) break;
      continue;
    }
    Bytes buf(65536);
    ssize_t n = recv(sock, buf.data(), buf.size(), 0);
    if (n > 0) {
      buf.resize(static_cast<size_t>(n));
      packets.push_back(std::move(buf));
    }
  }
  sender.join();
  close(sock);
  if (status != 0) packets.clear();
  return packets;
}

}  // namespace media_test
