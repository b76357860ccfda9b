/*
 * Tests that the Winsock calls behave as on Windows while every SOCKET is a POSIX descriptor
 * underneath: version negotiation and the startup count, Windows-style fd_set counting in select,
 * Windows error codes, millisecond time-outs, sends without SIGPIPE, receives that survive
 * signals, and rebinding a port. Each test gets a 2.2 start in SetUp and one WSACleanup in
 * TearDown, so a test that drops the count to zero must start again before it ends. Listener,
 * Connect and Pair build loopback TCP connections, and each test closes the sockets it made.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <pthread.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "win32/winsock2.h"

#include <gtest/gtest.h>

namespace {

class Winsock : public ::testing::Test {
 protected:
  void SetUp() override {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  }
  // One cleanup for SetUp's one start, so the count ends each test back at zero.
  void TearDown() override { WSACleanup(); }

  // A listener on a loopback port the system picks.
  static SOCKET Listener(unsigned short* port) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A zero port lets the system choose; a nonzero one asks for exactly that port, as the
    // rebinding test does.
    a.sin_port = htons(*port);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 5) != 0) {
      closesocket(s);
      return INVALID_SOCKET;
    }
    int length = sizeof a;
    // Reads back the port the system bound, so a caller passing 0 gets the real number, say 41234,
    // in *port.
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
    *port = ntohs(a.sin_port);
    return s;
  }

  static SOCKET Connect(unsigned short port) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return void and cannot be used in a
    // function that returns a SOCKET.
    EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return s;
  }

  // A connected pair: client side and accepted side.
  static void Pair(SOCKET* client, SOCKET* server) {
    unsigned short port = 0;
    SOCKET l = Listener(&port);
    // A fatal failure here returns from Pair only; the calling test still goes on.
    ASSERT_NE(l, INVALID_SOCKET);
    *client = Connect(port);
    sockaddr_in peer{};
    int length = sizeof peer;
    *server = accept(l, reinterpret_cast<sockaddr*>(&peer), &length);
    ASSERT_NE(*server, INVALID_SOCKET);
    // accept must fill in a full IPv4 address and set the length to match it.
    EXPECT_EQ(length, int(sizeof(sockaddr_in)));
    EXPECT_EQ(peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    // The accepted connection lives on after its listener is closed.
    closesocket(l);
  }
};

TEST_F(Winsock, StartupGrantsAtMostVersionTwoTwoAndCountsCleanups) {
  struct Case {
    WORD requested;
    int result;
    WORD granted;
  };
  // MAKEWORD puts the major version in the low byte. A request above 2.2, such as 3.0 or 2.5, is
  // granted 2.2, 1.1 is granted as asked, and 1.0 is refused.
  const Case cases[] = {
      {MAKEWORD(2, 2), 0, MAKEWORD(2, 2)},
      {MAKEWORD(1, 1), 0, MAKEWORD(1, 1)},
      {MAKEWORD(3, 0), 0, MAKEWORD(2, 2)},
      {MAKEWORD(2, 5), 0, MAKEWORD(2, 2)},
      {MAKEWORD(1, 0), WSAVERNOTSUPPORTED, 0},
  };
  for (const auto& k : cases) {
    WSADATA data{};
    EXPECT_EQ(WSAStartup(k.requested, &data), k.result) << k.requested;
    if (k.result == 0) {
      EXPECT_EQ(data.wVersion, k.granted);
      // Each successful start is ended at once, so the count is back to the fixture's single start
      // before the next case.
      EXPECT_EQ(WSACleanup(), 0);
    }
  }
  EXPECT_EQ(WSACleanup(), 0);  // the fixture's own start
  // The fixture's start was ended on the line above, so the count is zero and one more cleanup
  // must fail with WSANOTINITIALISED.
  EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
  WSADATA data;
  // Starts again so that TearDown's WSACleanup has a start to end.
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);  // for TearDown
}

TEST_F(Winsock, SelectWaitsItsTimeOutAndReportsOnlyReadySockets) {
  SOCKET client, server;
  Pair(&client, &server);
  fd_set readSet;
  FD_ZERO(&readSet);
  FD_SET(server, &readSet);
  FD_SET(client, &readSet);
  FD_SET(server, &readSet);  // a socket is held once
  // A Windows fd_set is a list with a count, not a bitmask, so adding a socket a second time must
  // not add a second entry.
  EXPECT_EQ(readSet.fd_count, 2u);
  // 0 seconds and 50000 microseconds make a 50 ms wait.
  timeval wait{0, 50000};
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(select(0, &readSet, nullptr, nullptr, &wait), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  // On return select keeps only the ready sockets in the set, so with nothing ready it leaves the
  // set empty.
  EXPECT_EQ(readSet.fd_count, 0u);

  ASSERT_EQ(send(client, "ping", 4, 0), 4);
  FD_ZERO(&readSet);
  FD_SET(server, &readSet);
  FD_SET(client, &readSet);
  fd_set writeSet;
  FD_ZERO(&writeSet);
  FD_SET(client, &writeSet);
  timeval longWait{10, 0};
  // The result counts ready entries across all sets: the server is readable and the client
  // writable, which makes 2. The client is not readable because the server has sent nothing.
  EXPECT_EQ(select(0, &readSet, &writeSet, nullptr, &longWait), 2);
  EXPECT_TRUE(FD_ISSET(server, &readSet));
  EXPECT_FALSE(FD_ISSET(client, &readSet));
  EXPECT_TRUE(FD_ISSET(client, &writeSet));

  // Sets without sockets are an error, as on Windows.
  FD_ZERO(&readSet);
  // No WSAEINVAL on POSIX select; the layer must produce it for sets with no sockets in them.
  EXPECT_EQ(select(0, &readSet, nullptr, nullptr, &wait), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  closesocket(client);
  closesocket(server);
}

TEST_F(Winsock, SelectTakesDescriptorsAboveTheCLibrarySetSize) {
  SOCKET client, server;
  Pair(&client, &server);
  // 1500 lies beyond what the C library's bitmask fd_set can hold, which is 1024 with glibc. The
  // duplicate refers to the same connection, so the byte the client sends is readable through it.
  int high = dup2(int(server), 1500);
  if (high < 0) GTEST_SKIP() << "descriptor limit below 1500";
  ASSERT_EQ(send(client, "x", 1, 0), 1);
  fd_set readSet;
  FD_ZERO(&readSet);
  FD_SET(SOCKET(high), &readSet);
  timeval wait{10, 0};
  EXPECT_EQ(select(0, &readSet, nullptr, nullptr, &wait), 1);
  EXPECT_TRUE(FD_ISSET(SOCKET(high), &readSet));
  // Closing the duplicate leaves the original descriptor open, so both are closed.
  closesocket(SOCKET(high));
  closesocket(client);
  closesocket(server);
}

TEST_F(Winsock, SendToAClosedPeerFailsWithoutASignal) {
  SOCKET client, server;
  Pair(&client, &server);
  // With its peer gone, the client's further data gets a reset back from the kernel.
  closesocket(server);
  std::vector<char> block(65536, 'b');
  int result = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The first sends may still be taken; the peer's reset then fails the next one.
  while (result != SOCKET_ERROR && std::chrono::steady_clock::now() < deadline) {
    result = send(client, block.data(), int(block.size()), 0);
    if (result != SOCKET_ERROR) {
      fd_set readSet;
      FD_ZERO(&readSet);
      FD_SET(client, &readSet);
      timeval wait{0, 100000};
      // Used as a 100 ms pause between sends, so the reset has time to come back.
      select(0, &readSet, nullptr, nullptr, &wait);  // lets the reset arrive
    }
  }
  EXPECT_EQ(result, SOCKET_ERROR);
  // Reaching this line shows the process was not killed by SIGPIPE, the default result of writing
  // to a reset POSIX socket.
  EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
  closesocket(client);
}

// Time-outs are given in milliseconds as on Windows: a send to a peer that reads nothing
// and a receive from one that sends nothing fail after about that long, not at once and
// not never.
TEST_F(Winsock, ReceiveAndSendTimeOutsAreMilliseconds) {
  SOCKET client, server;
  Pair(&client, &server);
  // A DWORD of milliseconds, as Windows takes it, not a timeval.
  const DWORD ms = 300;
  ASSERT_EQ(setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms), 0);
  ASSERT_EQ(setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms), 0);
  // An option length of 2 is shorter than a DWORD and must be refused.
  EXPECT_EQ(setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), 2), SOCKET_ERROR);
  char byte;
  auto start = std::chrono::steady_clock::now();
  // The server never sends, so only the time-out can end this receive.
  EXPECT_EQ(recv(client, &byte, 1, 0), SOCKET_ERROR);
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(waited, 0.29);
  // 300 read as seconds would mean a 300 s wait, so the 10 s upper bound catches that reading as
  // well as a wait that never ends.
  EXPECT_LT(waited, 10.0);
  std::vector<char> block(65536, 's');
  int result = 0;
  double longest = 0;
  // 64 KiB blocks fill both socket buffers, since the server reads nothing. The send that can no
  // longer be taken waits about 300 ms and then fails. The 10000-block cap ends the loop if no
  // send ever fails.
  for (int i = 0; i < 10000 && result != SOCKET_ERROR; ++i) {
    start = std::chrono::steady_clock::now();
    result = send(client, block.data(), int(block.size()), 0);
    // The longest single send is the one that hit the time-out.
    longest = std::max(longest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  EXPECT_EQ(result, SOCKET_ERROR);
  EXPECT_GE(longest, 0.29);
  EXPECT_LT(longest, 10.0);
  closesocket(client);
  closesocket(server);
}

TEST_F(Winsock, ListenerTakesItsPortBackWhileOldConnectionsLinger) {
  unsigned short port = 0;
  SOCKET l = Listener(&port);
  ASSERT_NE(l, INVALID_SOCKET);
  SOCKET client = Connect(port);
  SOCKET server = accept(l, nullptr, nullptr);
  // The server side closes first, so its end of the connection waits in TIME_WAIT.
  closesocket(server);
  char byte;
  // 0 is the orderly end of stream after the server's close.
  EXPECT_EQ(recv(client, &byte, 1, 0), 0);
  closesocket(client);
  closesocket(l);
  unsigned short again = port;
  SOCKET second = Listener(&again);
  EXPECT_NE(second, INVALID_SOCKET);
  // Getting the same port back while the old connection is still in TIME_WAIT means the listener
  // binds so that such connections do not block it.
  EXPECT_EQ(again, port);
  closesocket(second);
}

TEST_F(Winsock, ErrorsCarryWindowsCodes) {
  unsigned short port = 0;
  SOCKET l = Listener(&port);
  // The port was just in use and now has no listener, so a connect to it is refused.
  closesocket(l);  // nobody listens there now
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
  closesocket(s);

  SOCKET client, server;
  Pair(&client, &server);
  u_long on = 1;
  // FIONBIO with a nonzero value makes the socket non-blocking, so a receive with no data fails at
  // once with WSAEWOULDBLOCK.
  ASSERT_EQ(ioctlsocket(server, FIONBIO, &on), 0);
  char buffer[16];
  EXPECT_EQ(recv(server, buffer, sizeof buffer, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  ASSERT_EQ(send(client, "abcdef", 6, 0), 6);
  fd_set readSet;
  FD_ZERO(&readSet);
  FD_SET(server, &readSet);
  timeval wait{10, 0};
  // Waits for the bytes to arrive first, so that FIONREAD counts all 6.
  ASSERT_EQ(select(0, &readSet, nullptr, nullptr, &wait), 1);
  u_long waiting = 0;
  ASSERT_EQ(ioctlsocket(server, FIONREAD, &waiting), 0);
  EXPECT_EQ(waiting, 6u);
  EXPECT_EQ(closesocket(INVALID_SOCKET), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  closesocket(client);
  closesocket(server);
}

// Atomic, because the handler runs on the reader thread while the test thread reads the count.
std::atomic<int> signalsSeen{0};
void CountSignal(int) { signalsSeen.fetch_add(1); }

TEST_F(Winsock, BlockingReceiveIsNotCutShortBySignals) {
  struct sigaction action {};
  struct sigaction old {};
  action.sa_handler = CountSignal;
  action.sa_flags = 0;  // no SA_RESTART: the kernel returns EINTR
  sigemptyset(&action.sa_mask);
  // The old handler is kept and put back at the end of the test.
  ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
  SOCKET client, server;
  Pair(&client, &server);
  std::atomic<bool> inRecv{false};
  int received = -2;
  char buffer[8] = {};
  std::thread reader([&] {
    // Set just before recv is called, so some early signals may land before the call starts; the
    // twenty signals 5 ms apart also cover the time spent inside recv.
    inRecv = true;
    received = recv(server, buffer, sizeof buffer, 0);
  });
  while (!inRecv) std::this_thread::yield();
  pthread_t handle = reader.native_handle();
  for (int i = 0; i < 20; ++i) {
    // Aims each signal at the reader thread alone.
    pthread_kill(handle, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Data is sent only after all the signals, so 4 bytes received shows that recv went on waiting
  // after each EINTR instead of failing.
  ASSERT_EQ(send(client, "data", 4, 0), 4);
  reader.join();
  EXPECT_GT(signalsSeen.load(), 0);
  EXPECT_EQ(received, 4);
  EXPECT_EQ(std::string(buffer, 4), "data");
  sigaction(SIGUSR1, &old, nullptr);
  closesocket(client);
  closesocket(server);
}

}  // namespace
