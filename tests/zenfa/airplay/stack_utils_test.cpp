/*
 * Tests for the stack's logger, text helpers and socket helpers. Logger tests either gather each
 * line through a callback into a vector or capture standard output. The tests of repeated lines
 * and request counting freeze the win32_testing clock, move it by hand and reset it at the end, so
 * their minutes pass exactly. Socket tests run inside a fixture that starts the network layer
 * before each test and cleans it up after.
 */
#include "zenfa/airplay/logger.h"
#include "zenfa/airplay/netutils.h"
#include "zenfa/airplay/utils.h"
#include "win32/win32_testing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// One callback call: the level it was written at and its finished text.
struct LoggedLine {
  int level;
  std::string text;
};

// The context must be the std::vector<LoggedLine> passed to logger_set_callback; the text is
// stored as a std::string, so the assertions read the stored copy.
void Collect(void* context, int level, const char* text) {
  static_cast<std::vector<LoggedLine>*>(context)->push_back({level, text});
}

// At the default level DEBUG and INFO lines are dropped and WARNING and ERR pass. The vector
// therefore gets 3 lines: the warning (level 4), the error, and the DEBUG line written after the
// level is raised (level 7).
TEST(StackLogger, LevelsFilterAndTheCallbackTakesTheLines) {
  logger* log = logger_create();
  ASSERT_NE(log, nullptr);
  std::vector<LoggedLine> lines;
  logger_set_callback(log, Collect, &lines);
  logger_write(log, LOGGER_DEBUG, "dropped at level 4");
  logger_write(log, LOGGER_INFO, "dropped too");
  logger_write(log, LOGGER_WARNING, "warning %d", 4);
  logger_write(log, LOGGER_ERR, "Error initialising socket %d", 98);
  logger_set_level(log, LOGGER_DEBUG);
  logger_write(log, LOGGER_DEBUG, "Request not complete, waiting for more data...");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].level, 4);
  EXPECT_EQ(lines[0].text, "warning 4");
  EXPECT_EQ(lines[1].text, "Error initialising socket 98");
  EXPECT_EQ(lines[2].level, 7);
  logger_destroy(log);
}

// A line that a peer can make the stack repeat (one per packet it sends): the first is
// written, the next ones counted; once a minute has passed since, the next one is written
// with the count held back; the owner's end writes what is left, once. Minutes are counted
// across the wrap of the 32-bit tick.
TEST(StackLogger, ARepeatedLineIsWrittenOnceThenCountedAndAgainAMinuteLater) {
  struct Case {
    const char* name;
    uint64_t start;
  };
  // The second start is 30000 ticks below the 32-bit wrap, so the minute measured from it ends
  // past the wrap.
  for (const Case& c : {Case{"mid-range", 1000000}, Case{"across the wrap", 0xFFFFFFFFull - 30000}}) {
    SCOPED_TRACE(c.name);
    win32_testing::FreezeClock(c.start);
    logger* log = logger_create();
    logger_set_level(log, LOGGER_DEBUG);
    std::vector<LoggedLine> lines;
    logger_set_callback(log, Collect, &lines);
    logger_repeated line;
    // Only "packet 0" is written; the other 499 are counted.
    for (int i = 0; i < 500; ++i) logger_write_repeated(log, &line, LOGGER_DEBUG, "packet %d", i);
    // One tick short of the interval, so packet 500 is counted too, making 500 held.
    win32_testing::AdvanceClock(LOGGER_REPEAT_MS - 1);
    logger_write_repeated(log, &line, LOGGER_DEBUG, "packet %d", 500);
    // Reaching the interval exactly writes packet 501 with the 500 held back.
    win32_testing::AdvanceClock(1);
    logger_write_repeated(log, &line, LOGGER_DEBUG, "packet %d", 501);
    // Ten more are counted, whatever their level; the end line takes the level given to
    // logger_end_repeated.
    for (int i = 502; i < 512; ++i) logger_write_repeated(log, &line, LOGGER_WARNING, "packet %d", i);
    logger_end_repeated(log, &line, LOGGER_WARNING, "Packets");
    logger_end_repeated(log, &line, LOGGER_WARNING, "Packets");  // nothing left
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, "packet 0");
    EXPECT_EQ(lines[1].text, "packet 501 (500 more like it not logged)");
    EXPECT_EQ(lines[2].text, "Packets: 10 more not logged");
    EXPECT_EQ(lines[2].level, LOGGER_WARNING);
    logger_destroy(log);
    // Other tests then run on the real clock again.
    win32_testing::ResetClock();
  }
}

// A connection's requests: the first 32 of each minute are written, so a session that
// keeps itself alive every 2 s is written whole however long it lasts, and a flood
// writes 32 and then a line a minute, the one after the flood with its count.
TEST(StackLogger, TheFirstRequestsOfEachMinuteAreWritten) {
  win32_testing::FreezeClock(1000000);
  logger_requests requests;
  uint32_t held = 0;
  int written = 0;
  // 5 minutes of 30 requests, 2 s apart, is 30 a minute, under the 32 allowed, so all 150 are
  // written and none held.
  for (int minute = 0; minute < 5; ++minute)
    for (int i = 0; i < 30; ++i) {
      written += logger_request_due(&requests, &held);
      EXPECT_EQ(held, 0u);
      win32_testing::AdvanceClock(2000);
    }
  EXPECT_EQ(written, 150) << "a keep-alive every 2 s went unwritten";
  written = 0;
  // The clock stays still, so the 1000 requests fall in one minute; the bound allows one line past
  // the 32.
  for (int i = 0; i < 1000; ++i) written += logger_request_due(&requests, &held);
  EXPECT_LE(written, 33);
  // After a minute the next request is due and reports every flood request that was not written.
  win32_testing::AdvanceClock(LOGGER_REPEAT_MS);
  ASSERT_TRUE(logger_request_due(&requests, &held));
  EXPECT_EQ(held, uint32_t(1000 - written));
  win32_testing::ResetClock();
}

// The 5000-character line comes out as its first 4094 characters and one line feed; the multi-byte
// text passes whole; the DEBUG line falls under the default level.
TEST(StackLogger, ConsoleLinesAreCutAtTheLimitAndEndWithOneLineFeed) {
  logger* log = logger_create();
  std::string longText(5000, 'x');
  testing::internal::CaptureStdout();
  logger_write(log, LOGGER_ERR, "%s", longText.c_str());
  logger_write(log, LOGGER_ERR, "投屏 %s", "名称");
  logger_write(log, LOGGER_DEBUG, "not written");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, std::string(4094, 'x') + "\n" + "投屏 名称\n");
  // Bytes that are no text in any code page are written as they came.
  testing::internal::CaptureStdout();
  logger_write(log, LOGGER_ERR, "raw \xff\xfe end");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "raw \xff\xfe end\n");
  logger_destroy(log);
}

// Without a logger the text goes to standard output as formatted, with no line feed and no level
// check.
TEST(StackLogger, NullLoggerWritesTheTextWithoutALineFeed) {
  testing::internal::CaptureStdout();
  logger_write(nullptr, LOGGER_DEBUG, "plain %s", "text");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "plain text");
}

// 4 threads of 500 lines each: 2000 entries show that no line was lost or merged.
TEST(StackLogger, ThreadsWriteWholeLines) {
  logger* log = logger_create();
  std::vector<LoggedLine> lines;
  logger_set_callback(log, Collect, &lines);  // the callback runs under callback_lock
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([log, t] {
      for (int i = 0; i < 500; ++i) logger_write(log, LOGGER_ERR, "thread %d line %d", t, i);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(lines.size(), 2000u);
  logger_destroy(log);
}

// hex_lower returns a buffer freed with std::free; a length of 0 gives an empty string, not null.
TEST(TextHelpers, HexAndHardwareAddressForms) {
  const unsigned char mac[6] = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};
  char* hex = hex_lower(mac, 6);
  EXPECT_STREQ(hex, "a1b2c3d4e5f6");
  std::free(hex);
  char* empty = hex_lower(mac, 0);
  EXPECT_STREQ(empty, "");
  std::free(empty);

  struct Case {
    int capacity;
    int upperResult;
    int colonResult;
  };
  // The upper form needs 13 bytes (12 digits and a terminator) and the colon form 18 (17
  // characters and a terminator). Each returns that size when the capacity is enough and -1 when
  // it is not, including a capacity of 0.
  const Case cases[] = {{12, -1, -1}, {13, 13, -1}, {17, 13, -1}, {18, 13, 18}, {64, 13, 18}, {0, -1, -1}};
  for (const auto& k : cases) {
    char out[64];
    // Filling with '#' makes a missing terminator fail the string comparison.
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(hwaddr_hex_upper(out, k.capacity, mac, 6), k.upperResult) << k.capacity;
    if (k.upperResult > 0) EXPECT_STREQ(out, "A1B2C3D4E5F6");
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(hwaddr_colon_lower(out, k.capacity, mac, 6), k.colonResult) << k.capacity;
    if (k.colonResult > 0) {
      EXPECT_STREQ(out, "a1:b2:c3:d4:e5:f6");
      EXPECT_EQ(std::strlen(out), 17u);
    }
  }
}

// str_cut returns the text up to the delimiter, keeping leading spaces (" b"). After the last
// token it sets the cursor to null, and a null cursor gives null.
TEST(TextHelpers, CutWalksTokensAndEndsWithNull) {
  char text[] = "a, b";
  char* cursor = text;
  EXPECT_STREQ(str_cut(&cursor, ","), "a");
  EXPECT_STREQ(str_cut(&cursor, ","), " b");
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(str_cut(&cursor, ","), nullptr);

  char fmtp[] = "96 352 0 16";
  char* c2 = fmtp;
  std::vector<std::string> tokens;
  while (char* t = str_cut(&c2, " ")) tokens.push_back(t);
  EXPECT_EQ(tokens, (std::vector<std::string>{"96", "352", "0", "16"}));

  // A delimiter of several characters is matched as a whole, so the cursor lands just after
  // "\r\n\r\n".
  char multi[] = "key\r\n\r\nvalue";
  char* c3 = multi;
  EXPECT_STREQ(str_cut(&c3, "\r\n\r\n"), "key");
  EXPECT_STREQ(c3, "value");
}

// The embedded zero byte is copied; a length of 0 or a null source gives null.
TEST(TextHelpers, MemDupCopiesOrGivesNull) {
  const char bytes[4] = {1, 0, 2, 3};
  void* copy = mem_dup(bytes, 4);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::memcmp(copy, bytes, 4), 0);
  std::free(copy);
  EXPECT_EQ(mem_dup(bytes, 0), nullptr);
  EXPECT_EQ(mem_dup(nullptr, 4), nullptr);
}

class NetHelpers : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(net_startup(), 0); }
  void TearDown() override { net_cleanup(); }
};

// Port 0 asks the system for a port, which is written back through the pointer; the socket is
// bound to the any address. Both TCP and UDP are checked.
TEST_F(NetHelpers, BindWritesBackThePortTheSystemChose) {
  for (int udp : {0, 1}) {
    unsigned short port = 0;
    SOCKET s = net_bind_socket(&port, 0, udp);
    ASSERT_NE(s, INVALID_SOCKET);
    EXPECT_NE(port, 0);
    sockaddr_in bound{};
    int length = sizeof bound;
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&bound), &length), 0);
    EXPECT_EQ(ntohs(bound.sin_port), port);
    EXPECT_EQ(bound.sin_addr.s_addr, htonl(INADDR_ANY));
    // The same port again fails while the first socket serves it, with the error kept.
    if (!udp) ASSERT_EQ(listen(s, 5), 0);
    unsigned short again = port;
    // Binding again to the port in use fails, and WSAGetLastError still holds the reason
    // afterwards.
    EXPECT_EQ(net_bind_socket(&again, 0, udp), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);
    closesocket(s);
  }
}

TEST_F(NetHelpers, BindsIpv6SocketsToo) {
  unsigned short port = 0;
  SOCKET s = net_bind_socket(&port, 1, 0);
  // Hosts without IPv6 skip rather than fail.
  if (s == INVALID_SOCKET && WSAGetLastError() == WSAEAFNOSUPPORT) GTEST_SKIP() << "no IPv6 here";
  ASSERT_NE(s, INVALID_SOCKET);
  EXPECT_NE(port, 0);
  sockaddr_in6 bound{};
  int length = sizeof bound;
  ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&bound), &length), 0);
  EXPECT_EQ(bound.sin6_family, AF_INET6);
  EXPECT_EQ(ntohs(bound.sin6_port), port);
  closesocket(s);
}

TEST_F(NetHelpers, AddressBytesOfEachFamily) {
  struct Case {
    int family;
    const char* text;
    int length;
    std::vector<unsigned char> bytes;
  };
  // A v4-mapped IPv6 address yields only its 4 IPv4 bytes; a plain IPv6 address yields all 16.
  const Case cases[] = {
      {AF_INET, "192.168.3.7", 4, {192, 168, 3, 7}},
      {AF_INET6, "::ffff:10.1.2.3", 4, {10, 1, 2, 3}},
      {AF_INET6, "fe80::1", 16, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
  };
  for (const auto& k : cases) {
    sockaddr_storage address{};
    int written = net_parse_address(k.family, k.text, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // On success net_parse_address returns the size of the address structure it filled.
    ASSERT_EQ(written, k.family == AF_INET ? int(sizeof(sockaddr_in)) : int(sizeof(sockaddr_in6))) << k.text;
    int length = -1;
    const unsigned char* bytes = net_address_bytes(reinterpret_cast<sockaddr*>(&address), &length);
    ASSERT_EQ(length, k.length) << k.text;
    EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + length), k.bytes) << k.text;
  }
  // A family it does not handle gives null and sets the length to 0.
  sockaddr_storage unix{};
  unix.ss_family = AF_UNIX;
  int length = -1;
  EXPECT_EQ(net_address_bytes(reinterpret_cast<sockaddr*>(&unix), &length), nullptr);
  EXPECT_EQ(length, 0);
}

TEST_F(NetHelpers, ParseAcceptsOnlyNumericAddressesThatFit) {
  sockaddr_storage address{};
  auto* out = reinterpret_cast<sockaddr*>(&address);
  EXPECT_EQ(net_parse_address(AF_INET, "localhost", out, sizeof address), -1);  // no look-up
  EXPECT_EQ(net_parse_address(AF_INET, "::1", out, sizeof address), -1);        // wrong family
  EXPECT_EQ(net_parse_address(AF_INET6, "::1", out, sizeof(sockaddr_in)), -1);  // does not fit
  EXPECT_EQ(net_parse_address(AF_UNIX, "1.2.3.4", out, sizeof address), -1);
  EXPECT_EQ(net_parse_address(AF_INET, "1.2.3.4", out, sizeof address), int(sizeof(sockaddr_in)));
}

TEST_F(NetHelpers, TimedReadReportsDataCloseAndTimeOut) {
  unsigned short port = 0;
  SOCKET listener = net_bind_socket(&port, 0, 0);
  ASSERT_NE(listener, INVALID_SOCKET);
  ASSERT_EQ(listen(listener, 5), 0);
  SOCKET client = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  net_parse_address(AF_INET, "127.0.0.1", reinterpret_cast<sockaddr*>(&to), sizeof to);
  to.sin_port = htons(port);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  SOCKET server = accept(listener, nullptr, nullptr);
  ASSERT_NE(server, INVALID_SOCKET);

  // recv_timeout returns 0 when the wait ends without data and for an invalid socket, the byte
  // count when data comes, and -1 after the peer closes.
  char buffer[65536];
  EXPECT_EQ(recv_timeout(server, buffer, sizeof buffer), 0);  // nothing within the wait
  EXPECT_EQ(recv_timeout(INVALID_SOCKET, buffer, sizeof buffer), 0);
  std::string big(40000, 'd');
  ASSERT_EQ(send(client, big.data(), int(big.size()), 0), int(big.size()));
  int total = 0;
  // 40000 bytes take more than one call, so the loop adds up the counts until all have arrived.
  while (total < int(big.size())) {
    int n = recv_timeout(server, buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    EXPECT_LE(n, 32768);  // one call reads at most 32,768 bytes
    total += n;
  }
  closesocket(client);
  EXPECT_EQ(recv_timeout(server, buffer, sizeof buffer), -1);
  closesocket(server);
  closesocket(listener);
}

// A wake ends the timed read at once, and only its own: a datagram another socket sends to
// its address does not arrive. Data that is there is read before a wake.
TEST_F(NetHelpers, AWakeEndsTheTimedReadAndNoOtherSocketCanWakeIt) {
  // The wake socket is bound to loopback; its address is the target the stranger sends to.
  SOCKET wake = net_wake_socket();
  ASSERT_NE(wake, INVALID_SOCKET);
  sockaddr_in address{};
  int length = int(sizeof address);
  ASSERT_EQ(getsockname(wake, reinterpret_cast<sockaddr*>(&address), &length), 0);
  EXPECT_EQ(ntohl(address.sin_addr.s_addr), INADDR_LOOPBACK);
  unsigned short port = 0;
  SOCKET stranger = net_bind_socket(&port, 0, 1);
  ASSERT_NE(stranger, INVALID_SOCKET);

  SOCKET pair[2];
  {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    pair[0] = SOCKET(fds[0]);
    pair[1] = SOCKET(fds[1]);
  }
  char buffer[16];
  // Runs one recv_timeout_or_wake on the socket pair and returns the seconds it took, so a full
  // wait can be told from an early end.
  auto timed = [&](int* got) {
    auto start = std::chrono::steady_clock::now();
    *got = recv_timeout_or_wake(pair[0], wake, buffer, sizeof buffer);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  int got = -2;
  ASSERT_EQ(sendto(stranger, "s", 1, 0, reinterpret_cast<sockaddr*>(&address), length), 1);
  EXPECT_GT(timed(&got), 0.9);  // the stranger's datagram never came: the whole wait
  EXPECT_EQ(got, 0);
  net_wake(wake);
  EXPECT_LT(timed(&got), 0.5);
  EXPECT_EQ(got, 0);
  // A second read waits the whole time, so one net_wake ends only one wait.
  EXPECT_GT(timed(&got), 0.9);  // the wake was taken
  // With data and a wake both pending, the first read returns the data byte and the next returns
  // at once for the wake.
  ASSERT_EQ(send(pair[1], "d", 1, 0), 1);
  net_wake(wake);
  timed(&got);
  EXPECT_EQ(got, 1);  // the data first
  EXPECT_LT(timed(&got), 0.5);  // then the wake
  EXPECT_EQ(got, 0);
  net_wake(INVALID_SOCKET);  // does nothing
  for (SOCKET s : {pair[0], pair[1], stranger, wake}) closesocket(s);
}

}  // namespace
