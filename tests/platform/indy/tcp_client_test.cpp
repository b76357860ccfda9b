// The TCP client against loopback peers that the tests run: each failure a peer can
// cause (refusal, a full listen backlog, a stall mid-frame, a reset, a close) gives its
// own error; data arrives intact whatever the peer's pacing.
#include "indy/IdTCPClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <vector>

namespace {

// Drives TIdTCPClient against Peer listeners on loopback. Peer binds an ephemeral port in its
// constructor. Serve accepts one connection on a worker thread and runs a script on it. The
// destructor releases any ServeAndHold script and joins the thread before closing the listener, so
// a Peer must outlive the client's use of it. SendExact and RecvExact loop over partial transfers;
// SendExact stops silently on error and uses MSG_NOSIGNAL, so a vanished client raises no SIGPIPE.
// Tests compare Pattern bytes after a round trip, or check that each failure throws its own
// exception type and LastError.
void SendExact(int fd, const void* data, size_t n) {
  auto p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return;
    p += k;
    n -= size_t(k);
  }
}

bool RecvExact(int fd, void* data, size_t n) {
  auto p = static_cast<uint8_t*>(data);
  while (n > 0) {
    ssize_t k = ::recv(fd, p, n, 0);
    // Zero means the peer closed and a negative value is an error; either way fewer than n bytes
    // arrived.
    if (k <= 0) return false;
    p += k;
    n -= size_t(k);
  }
  return true;
}

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  // i*31 alone repeats every 256 bytes, so i>>8 shifts each block: i=1 gives 31, while i=257 gives
  // (7967+1) mod 256 = 32.
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 31 + (i >> 8));
  return v;
}

// A listener on 127.0.0.1 with an ephemeral port; Serve runs a script on the next
// accepted connection in a thread of its own.
class Peer {
 public:
  // A backlog of 0 is used by the test that fills the accept queue.
  explicit Peer(int backlog = 8) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // sin_port stays 0, so the kernel picks a free port; getsockname reads it back.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, backlog), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Peer() {
    // Releasing first lets a held script return, so the join below can finish.
    release_.set_value();
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  // Accepts one connection, sends what is given, and keeps it open until the peer goes.
  void ServeAndHold(std::vector<uint8_t> first = {}) {
    // The script holds its own copy of the shared future and waits until the destructor sets the
    // promise.
    Serve([first, held = held_](int fd) {
      SendExact(fd, first.data(), first.size());
      held.wait();
    });
  }
  void Serve(std::function<void(int fd)> script) {
    // thread_ is assigned only once: a second Serve while the first thread is still joinable would
    // call std::terminate.
    thread_ = std::thread([this, script] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      script(c);
      ::close(c);
    });
  }
  uint16_t port = 0;

 private:
  int fd_ = -1;
  std::thread thread_;
  std::promise<void> release_;
  std::shared_future<void> held_ = release_.get_future().share();
};

void Configure(TIdTCPClient& client, uint16_t port) {
  client.Host = "127.0.0.1";
  client.Port = port;
  // Both timeouts are in milliseconds.
  client.ConnectTimeout = 3000;
  client.ReadTimeout = 15000;
}

uint16_t ClosedPort() {
  Peer p;
  // Peer's destructor closes the listener on return, leaving a port that nothing listens on.
  return p.port;  // the listener is gone when p is
}

TEST(TcpClient, ConnectFailuresRaiseTheirOwnErrors) {
  // A listener whose accept queue is full drops new handshakes: fill it with raw
  // connections until one no longer completes.
  Peer full(0);
  std::vector<int> fillers;
  for (int i = 0; i < 16; ++i) {
    // Non-blocking, so connect returns at once. poll for POLLOUT then shows whether the handshake
    // completed within 500 ms, and the first socket that does not complete means the queue is
    // full. At most 16 sockets are tried.
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(full.port);
    ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(s);
    pollfd p{s, POLLOUT, 0};
    if (::poll(&p, 1, 500) == 0) break;
  }

  struct Case {
    const char* what;
    std::string host;
    uint16_t port;
    std::function<void(const EIdException&)> check;
  } cases[] = {
      {"refused", "127.0.0.1", ClosedPort(),
       [](const EIdException& e) {
         auto* s = dynamic_cast<const EIdSocketError*>(&e);
         ASSERT_NE(s, nullptr) << e.what();
         // The raw error code stored in the exception is compared, not its text.
         EXPECT_EQ(s->LastError, 10061);
       }},
      {"backlog full", "127.0.0.1", full.port,
       [](const EIdException& e) { EXPECT_NE(dynamic_cast<const EIdConnectTimeout*>(&e), nullptr) << e.what(); }},
      {"no host", "", 1,
       [](const EIdException& e) { EXPECT_NE(dynamic_cast<const EIdHostRequired*>(&e), nullptr) << e.what(); }},
  };
  for (const auto& c : cases) {
    TIdTCPClient client;
    client.Host = c.host;
    client.Port = c.port;
    // A short connect timeout lets the backlog case fail within half a second.
    client.ConnectTimeout = 500;
    int connectedEvents = 0;
    // A failed connect must never raise OnConnected.
    client.OnConnected = [&](TIdTCPClient*) { ++connectedEvents; };
    try {
      client.Connect();
      ADD_FAILURE() << c.what << ": connected";
    } catch (const EIdException& e) {
      c.check(e);
    }
    EXPECT_FALSE(client.Connected()) << c.what;
    EXPECT_EQ(connectedEvents, 0) << c.what;
  }
  // The fillers stay open through every case, so the queue stays full until here.
  for (int s : fillers) ::close(s);
}

TEST(TcpClient, EventsAndConnectedState) {
  Peer peer;
  peer.ServeAndHold();
  TIdTCPClient client;
  Configure(client, peer.port);
  std::vector<std::string> events;
  client.OnConnected = [&](TIdTCPClient* sender) {
    EXPECT_EQ(sender, &client);
    EXPECT_TRUE(client.Connected());  // runs inside Connect, once the socket is up
    events.push_back("connected");
  };
  client.OnDisconnected = [&](TIdTCPClient*) { events.push_back("disconnected"); };
  client.Connect();
  // Connecting a client that is already connected throws, and the first connection stays as it
  // was.
  EXPECT_THROW(client.Connect(), EIdAlreadyConnected);
  client.Disconnect();
  client.Disconnect();  // already closed: no second event
  EXPECT_EQ(events, (std::vector<std::string>{"connected", "disconnected"}));
  EXPECT_FALSE(client.Connected());
  // Writing after a disconnect throws rather than sending.
  EXPECT_THROW(client.IOHandler->WriteInt32(1), EIdNotConnected);
}

TEST(TcpClient, FrameRoundTripInNetworkByteOrder) {
  auto body = Pattern(3000);
  auto fileBytes = Pattern(70000);
  std::string filePath = std::string(LUMORA_BINARY_DIR) + "/indy_write_file.bin";
  std::ofstream(filePath, std::ios::binary).write(reinterpret_cast<const char*>(fileBytes.data()), std::streamsize(fileBytes.size()));

  Peer peer;
  std::vector<uint8_t> received;
  peer.Serve([&](int fd) {
    // Reads the client's frame, then answers with one of its own.
    received.resize(12 + body.size() + fileBytes.size());
    RecvExact(fd, received.data(), received.size());
    const uint8_t head[] = {0x00, 0x0A, 0xB4, 0x8D, 0xFF, 0xFF, 0xFF, 0xFD};  // 701581, -3
    SendExact(fd, head, sizeof head);
    uint32_t n = htonl(uint32_t(body.size()));
    SendExact(fd, &n, 4);
    SendExact(fd, body.data(), body.size());
  });
  TIdTCPClient client;
  Configure(client, peer.port);
  client.Connect();
  auto* io = client.IOHandler;
  io->WriteInt32(701001);
  io->WriteInt32(-1);
  TMemoryStream bodyStream;
  bodyStream.WriteBuffer(body.data(), int64_t(body.size()));
  io->WriteInt32(int32_t(bodyStream.Size()));
  bodyStream.SetPosition(bodyStream.Size() + 10);
  // A count of -1 sends from the position to the end, and a position past the end sends nothing.
  // The call with no count sends the whole stream from its start, because the peer expects the
  // body exactly once.
  io->Write(&bodyStream, -1);  // positioned past its end: nothing to send
  io->Write(&bodyStream);
  EXPECT_EQ(io->WriteFile(filePath), int64_t(fileBytes.size()));
  // A missing file throws, and the exact size check on received shows that nothing was sent.
  EXPECT_THROW(io->WriteFile(filePath + ".missing"), EIdFileNotFound);

  EXPECT_EQ(io->ReadInt32(), 701581);
  EXPECT_EQ(io->ReadInt32(), -3);
  int32_t len = io->ReadInt32();
  TMemoryStream answer;
  // ReadStream copies exactly len bytes into the stream.
  io->ReadStream(&answer, len);
  ASSERT_EQ(answer.Size(), int64_t(body.size()));
  EXPECT_EQ(std::memcmp(answer.Memory(), body.data(), body.size()), 0);
  // The peer's frame is fully consumed, with nothing left over.
  EXPECT_TRUE(io->InputBufferIsEmpty());
  client.Disconnect();

  // The first twelve bytes must be the three integers written first, in network byte order.
  const uint8_t expectHead[] = {0x00, 0x0A, 0xB2, 0x49, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x0B, 0xB8};
  ASSERT_EQ(received.size(), 12 + body.size() + fileBytes.size());
  EXPECT_EQ(std::memcmp(received.data(), expectHead, 12), 0);
  EXPECT_EQ(std::memcmp(received.data() + 12, body.data(), body.size()), 0);
  EXPECT_EQ(std::memcmp(received.data() + 12 + body.size(), fileBytes.data(), fileBytes.size()), 0);
}

TEST(TcpClient, PeerSendingOneByteAtATime) {
  auto payload = Pattern(600);
  std::vector<uint8_t> frame = {0x00, 0x01, 0x86, 0xA0, 0x80, 0x00, 0x00, 0x00};  // 100000, INT32_MIN
  frame.insert(frame.end(), payload.begin(), payload.end());
  Peer peer;
  peer.Serve([&](int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (uint8_t b : frame) {
      SendExact(fd, &b, 1);
      std::this_thread::yield();
    }
  });
  TIdTCPClient client;
  Configure(client, peer.port);
  client.Connect();
  EXPECT_EQ(client.IOHandler->ReadInt32(), 100000);
  EXPECT_EQ(client.IOHandler->ReadInt32(), INT32_MIN);
  TIdBytes bytes;
  // The payload is read in two parts, 100 bytes by ReadBytes and 500 by ReadStream, and joined
  // before the comparison.
  client.IOHandler->ReadBytes(bytes, 100, false);
  TMemoryStream rest;
  client.IOHandler->ReadStream(&rest, 500);
  bytes.insert(bytes.end(), rest.Memory(), rest.Memory() + rest.Size());
  EXPECT_EQ(bytes, payload);
}

TEST(TcpClient, PeerStallingMidFrameGivesAReadTimeout) {
  Peer peer;
  peer.ServeAndHold({0x00, 0x0A});  // half of an integer, then nothing
  TIdTCPClient client;
  Configure(client, peer.port);
  // A short timeout lets the stall show within a third of a second.
  client.ReadTimeout = 300;
  client.Connect();
  EXPECT_THROW(client.IOHandler->ReadInt32(), EIdReadTimeout);
  // A timed-out read keeps the bytes that did arrive, and the connection stays up.
  EXPECT_FALSE(client.IOHandler->InputBufferIsEmpty());  // the two bytes wait in the buffer
  EXPECT_TRUE(client.Connected());
}

TEST(TcpClient, PeerResetAndPeerCloseAreDistinct) {
  struct Case {
    const char* what;
    bool reset;
  } cases[] = {{"reset", true}, {"close", false}};
  for (const auto& c : cases) {
    Peer peer;
    peer.Serve([&](int fd) {
      const uint8_t value[] = {0, 0, 0, 7};
      if (c.reset) {
        linger l{1, 0};  // close with a reset instead of a FIN
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        uint8_t ack;
        // The peer waits for the client's write, so the reset comes only after the client has
        // connected and sent.
        RecvExact(fd, &ack, 1);  // wait until the client is ready
      } else {
        SendExact(fd, value, 4);
      }
    });
    TIdTCPClient client;
    Configure(client, peer.port);
    client.Connect();
    if (c.reset) {
      // This write releases the peer's RecvExact; the peer then closes, which sends the reset.
      client.IOHandler->WriteInt32(0);
      try {
        client.IOHandler->ReadInt32();
        ADD_FAILURE() << "read after a reset";
      } catch (const EIdSocketError& e) {
        EXPECT_EQ(e.LastError, 10054);
      }
    } else {
      EXPECT_EQ(client.IOHandler->ReadInt32(), 7);  // data before the close is kept
      EXPECT_THROW(client.IOHandler->ReadInt32(), EIdConnClosedGracefully);
      // CheckForDataOnSource also reports a closed peer by throwing instead of returning false.
      EXPECT_THROW(client.IOHandler->CheckForDataOnSource(5), EIdConnClosedGracefully);
      EXPECT_FALSE(client.Connected());
    }
  }
}

TEST(TcpClient, DisconnectFromAnotherThreadWakesABlockedReader) {
  Peer peer;
  peer.ServeAndHold();
  TIdTCPClient client;
  Configure(client, peer.port);
  client.ReadTimeout = -1;  // would wait for ever
  client.Connect();
  std::atomic<bool> reading{false};
  auto reader = std::async(std::launch::async, [&] {
    reading = true;
    try {
      client.IOHandler->ReadInt32();
      return std::string("returned");
    } catch (const EIdNotConnected&) {
      return std::string("not connected");
    } catch (const std::exception& e) {
      return std::string("other: ") + e.what();
    }
  });
  while (!reading) std::this_thread::yield();
  // Whether the reader is already waiting or not yet, it must end with an error.
  client.Disconnect();
  // The 20-second bound turns a hung reader into a failure instead of a blocked test.
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(reader.get(), "not connected");
}

TEST(TcpClient, LargeCountsGoIntoAFileStreamAndReconnectStartsClean) {
  // More than 12 MiB, with 5 bytes over so the size is not a round multiple.
  const size_t size = 12 * 1024 * 1024 + 5;
  auto data = Pattern(size);
  std::string path = std::string(LUMORA_BINARY_DIR) + "/indy_read_stream.bin";
  TIdTCPClient client;
  // One client object serves both rounds, so the second connect must start with an empty input
  // buffer.
  for (int round = 0; round < 2; ++round) {
    Peer peer;
    peer.Serve([&](int fd) {
      uint32_t n = htonl(uint32_t(size));
      SendExact(fd, &n, 4);
      SendExact(fd, data.data(), data.size());
      const uint8_t stray[] = {9, 9};  // left unread: must not leak into the next connection
      SendExact(fd, stray, 2);
    });
    Configure(client, peer.port);
    client.Connect();
    // Waits up to 10000 ms for the first bytes to arrive.
    EXPECT_TRUE(client.IOHandler->CheckForDataOnSource(10000));
    int32_t n = client.IOHandler->ReadInt32();
    ASSERT_EQ(n, int32_t(size));
    {
      TFileStream file(path, fmCreate);
      client.IOHandler->ReadStream(&file, n);
      EXPECT_EQ(file.Size(), int64_t(size));
    }
    client.Disconnect();
    // One byte more than expected, so that any extra bytes in the file show up in gcount.
    std::vector<uint8_t> back(size + 1);
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(back.data()), std::streamsize(back.size()));
    ASSERT_EQ(in.gcount(), std::streamsize(size)) << "round " << round;
    back.resize(size);
    EXPECT_TRUE(back == data) << "round " << round;
  }
  std::filesystem::remove(path);
}

TEST(Streams, MemoryAndFileStreamPositionsAndErrors) {
  TMemoryStream m;
  m.WriteBuffer("abcdef", 6);
  EXPECT_EQ(m.Position(), 6);
  m.SetPosition(2);
  char two[2];
  m.ReadBuffer(two, 2);
  EXPECT_EQ(std::string(two, 2), "cd");
  EXPECT_THROW(m.ReadBuffer(two, 3), EReadError);  // only 2 left
  // Shrinking below the current position moves the position to the new size of 3.
  m.SetSize(3);
  EXPECT_EQ(m.Position(), 3);
  // A file cannot be created in a directory that does not exist.
  EXPECT_THROW(TFileStream(std::string(LUMORA_BINARY_DIR) + "/no/such/dir/x", fmCreate), EFCreateError);
  // Opening a missing file for reading fails with its own exception type.
  EXPECT_THROW(TFileStream(std::string(LUMORA_BINARY_DIR) + "/no-such-file", fmOpenRead), EFOpenError);
}

}  // namespace
