// Pieces of the RAOP server that stand on their own: the table of sender names and the
// event-port listener.
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <functional>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/poll_until.h"
#include "zenfa/airplay/netutils.h"
#include "zenfa/airplay/raop_event.h"
#include "zenfa/airplay/sender_names.h"

namespace {

std::vector<unsigned char> V4(int last) { return {192, 168, 1, (unsigned char)last}; }

TEST(SenderNames, AddressTexts) {
  struct {
    std::vector<unsigned char> address;
    std::string text;
  } cases[] = {
      {{10, 0, 0, 255}, "10.0.0.255"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0x01},
       "2001:0db8:0000:0000:0000:0000:0000:ab01"},
      {{1, 2, 3}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    char text[SENDER_ADDRESS_TEXT_SIZE];
    sender_address_text(c.address.data(), int(c.address.size()), text);
    EXPECT_EQ(text, c.text);
  }
}

TEST(SenderNames, EightSlotsThenSlotZeroGivesWay) {
  sender_names_clear();
  char name[SENDER_NAME_SIZE];
  EXPECT_FALSE(sender_names_lookup(V4(1).data(), 4, name));
  for (int i = 1; i <= 8; ++i) sender_names_set(V4(i).data(), 4, ("sender " + std::to_string(i)).c_str());
  // A sender already in the table keeps its slot and gets its new name.
  sender_names_set(V4(5).data(), 4, "renamed");
  ASSERT_TRUE(sender_names_lookup(V4(5).data(), 4, name));
  EXPECT_STREQ(name, "renamed");
  // The ninth takes slot 0, which held the first.
  sender_names_set(V4(9).data(), 4, "ninth");
  EXPECT_FALSE(sender_names_lookup(V4(1).data(), 4, name));
  EXPECT_STREQ(name, "");
  ASSERT_TRUE(sender_names_lookup(V4(9).data(), 4, name));
  EXPECT_STREQ(name, "ninth");
  ASSERT_TRUE(sender_names_lookup(V4(8).data(), 4, name));
  EXPECT_STREQ(name, "sender 8");
  // Nothing to store: empty names and addresses without a text.
  sender_names_set(V4(8).data(), 4, "");
  sender_names_set(V4(8).data(), 3, "short address");
  sender_names_set(nullptr, 4, "nobody");
  ASSERT_TRUE(sender_names_lookup(V4(8).data(), 4, name));
  EXPECT_STREQ(name, "sender 8");
  EXPECT_FALSE(sender_names_lookup(V4(8).data(), 3, name));
}

TEST(SenderNames, LongNamesAreCutAtACharacterAndCopiesStayPut) {
  sender_names_clear();
  std::string long_name;
  for (int i = 0; i < 30; ++i) long_name += "组";  // 3 bytes each
  sender_names_set(V4(1).data(), 4, long_name.c_str());
  char name[SENDER_NAME_SIZE];
  ASSERT_TRUE(sender_names_lookup(V4(1).data(), 4, name));
  EXPECT_EQ(std::string(name), long_name.substr(0, 63));  // 21 whole characters
  // A look-up answers a copy: a store while the caller holds it changes nothing it sees,
  // even while other threads store and look up all the time.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) sender_names_set(V4(1).data(), 4, i % 2 ? "aaaaaaaaaaaaaaaa" : "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
  });
  for (int i = 0; i < 20000; ++i) {
    ASSERT_TRUE(sender_names_lookup(V4(1).data(), 4, name));
    std::string got(name);
    ASSERT_TRUE(got == long_name.substr(0, 63) || got == "aaaaaaaaaaaaaaaa" || got == "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb")
        << got;
  }
  stop = true;
  writer.join();
}

// Log lines of a logger, for the listener's messages.
struct Lines {
  std::mutex mutex;
  std::vector<std::string> lines;
  bool Has(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return lines.size();
  }
  size_t CountOf(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    return size_t(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }
};

bool WaitFor(const std::function<bool()>& done) {
  return test_poll::PollUntil(done, std::chrono::seconds(5), std::chrono::milliseconds(5));
}

// A connection to the loopback port from the loopback address `from`.
SOCKET Connect(unsigned short port, const char* from = "127.0.0.1") {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = inet_addr(from);
  EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&source), int(sizeof source)), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), int(sizeof a)), 0);
  return s;
}

TEST(RaopEventListener, TakesAClientDiscardsWhatItSendsAndStops) {
  ASSERT_EQ(net_startup(), 0);
  Lines lines;
  logger* log = logger_create();
  logger_set_level(log, LOGGER_DEBUG);
  logger_set_callback(log, [](void* self, int, const char* text) {
    auto* l = static_cast<Lines*>(self);
    std::lock_guard<std::mutex> lock(l->mutex);
    l->lines.push_back(text);
  }, &lines);

  for (const char* bad : {"", "IN", "IP4 127.0.0.1", "IN IP9 127.0.0.1", "IN IP4 nowhere"})
    EXPECT_EQ(raop_event_listener_create(log, bad), nullptr) << bad;

  raop_event_listener_t* listener = raop_event_listener_create(log, "IN IP4 127.0.0.1");
  ASSERT_NE(listener, nullptr);
  unsigned short port = 0;
  ASSERT_EQ(raop_event_listener_start(listener, &port), 0);
  ASSERT_NE(port, 0);
  unsigned short again = 0;
  EXPECT_EQ(raop_event_listener_start(listener, &again), -1);
  EXPECT_EQ(again, 0);

  // Another address's connections are closed at once, their closes end nothing, and the
  // line saying so is written once.
  for (int i = 0; i < 3; ++i) {
    SOCKET intruder = Connect(port, "127.0.0.2");
    ASSERT_GT(net_wait_readable(intruder, 5000000), 0) << "kept open";
    char byte;
    EXPECT_LE(recv(intruder, &byte, 1, 0), 0);
    closesocket(intruder);
  }
  EXPECT_FALSE(lines.Has("Accepting client"));
  EXPECT_EQ(lines.CountOf("from an address other than the sender's"), 1u);

  SOCKET client = Connect(port);
  ASSERT_TRUE(WaitFor([&] { return lines.Has("Accepting client"); }));
  const char event[] = "POST /command RTSP/1.0\r\nCSeq: 1\r\n\r\n";
  ASSERT_EQ(send(client, event, sizeof event - 1, 0), int(sizeof event - 1));
  ASSERT_TRUE(WaitFor([&] { return lines.Has("packetlen: 35"); }));
  // Idle passes say nothing: a quarter second of waiting adds no line.
  size_t before = lines.Count();
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(lines.Count(), before);
  closesocket(client);
  ASSERT_TRUE(WaitFor([&] { return lines.Has("TCP socket closed"); }));
  ASSERT_TRUE(WaitFor([&] { return lines.Has("Exiting TCP RAOP thread"); }));

  raop_event_listener_destroy(listener);
  logger_destroy(log);
  net_cleanup();
}

TEST(RaopEventListener, StopEndsAServedClient) {
  ASSERT_EQ(net_startup(), 0);
  logger* log = logger_create();
  raop_event_listener_t* listener = raop_event_listener_create(log, "IN IP4 127.0.0.1");
  ASSERT_NE(listener, nullptr);
  unsigned short port = 0;
  ASSERT_EQ(raop_event_listener_start(listener, &port), 0);
  SOCKET client = Connect(port);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto started = std::chrono::steady_clock::now();
  raop_event_listener_stop(listener);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  // The listener is gone: the client sees its connection end.
  char byte;
  EXPECT_LE(recv(client, &byte, 1, 0), 0);
  closesocket(client);
  // A stopped listener starts again on a fresh port.
  unsigned short second = 0;
  EXPECT_EQ(raop_event_listener_start(listener, &second), 0);
  EXPECT_NE(second, 0);
  raop_event_listener_destroy(listener);
  logger_destroy(log);
  net_cleanup();
}

}  // namespace
