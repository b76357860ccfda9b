// The senders' name look-ups of the real Zenfa while the name service never answers: the
// program started with "/pro" inside a network namespace of the test's own, whose
// avahi-daemon (tests/common/mdns_namespace.sh) is stopped with SIGSTOP once reception is
// announced, so every host-name query waits on it. Then a churn of mirroring connections
// on 7100, from one address and from two thousand (127.0.x.y), each a channel captioned by
// its address that would look its sender's name up. Zenfa's threads and descriptors
// (/proc/PID/task and /proc/PID/fd) stay within the look-ups' bound, and a request on 5000
// and a message to the window are answered meanwhile.
#include "common/mdns_namespace.h"
#include "zenfa/airplay/test_service.h"
#include "zenfa/airplay/wire_bytes.h"
#include "zenfa/shell/reception_fixture.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

using namespace zenfa_process;
using namespace std::chrono_literals;
using test_service::Client;

namespace {

[[maybe_unused]] ::testing::Environment* const desktop =
    ::testing::AddGlobalTestEnvironment(new display_harness::PrivateDesktop("640x360"));

size_t Entries(const std::string& folder) {
  std::error_code error;
  size_t n = 0;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) ++n;
  return n;
}

// The process's threads and open descriptors.
struct Held {
  size_t threads = 0, descriptors = 0;
};
Held HeldBy(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  return {Entries(proc + "/task"), Entries(proc + "/fd")};
}

// The namespace's avahi-daemon, stopped (SIGSTOP) for the test's life and let go after.
class StoppedNameService {
 public:
  StoppedNameService() {
    std::ifstream("/run/avahi-daemon/pid") >> pid_;
    if (pid_ > 0) stopped_ = ::kill(pid_, SIGSTOP) == 0;
  }
  ~StoppedNameService() {
    if (stopped_) ::kill(pid_, SIGCONT);
  }
  bool stopped() const { return stopped_; }

 private:
  pid_t pid_ = -1;
  bool stopped_ = false;
};

std::string MirrorFrame(const std::vector<uint8_t>& payload, uint8_t type) {
  return wire_bytes::MirrorHeader(uint32_t(payload.size()), type) + std::string(payload.begin(), payload.end());
}

// What each churned connection sends: a configuration and three pictures, of bytes no
// decoder is made for, so that a channel is made (and its sender's name looked up) but
// the threads of its decoder do not hide the look-ups'.
std::string ChurnBytes() {
  std::string bytes = MirrorFrame(std::vector<uint8_t>(8, 0), 1);
  for (int i = 0; i < 3; ++i) bytes += MirrorFrame({0, 0, 0, 4, 0x65, 0x88, 0x84, uint8_t(i)}, 0);
  return bytes;
}

// GET /info answered on 5000 within the time.
bool RaopAnswers(std::chrono::milliseconds limit) {
  Client client(5000);
  return client.connected() && client.Send("GET /info RTSP/1.0\r\nCSeq: 1\r\n\r\n") &&
         client.ReadUntil("RTSP/1.0 200 OK\r\n", limit).find("RTSP/1.0 200 OK\r\n") != std::string::npos;
}

class ZenfaNameLookups : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE((bytes_ = ChurnBytes()).empty());
    PrivateDataFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lumora-test-bus", 1);
    // The desktop points the system bus nowhere; Zenfa talks to the namespace's daemon.
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    LoopbackLan("names");
    log_ = (DataFolder().parent_path().parent_path() / "zenfa-stdout.log").string();
    zenfa_.Start({Bin("Zenfa"), "/pro"}, log_);
    ASSERT_TRUE(WaitFor([] { return WindowExists(u"FMTZenfaForm", u"ZenfaForm"); }));
    ASSERT_TRUE(WaitFor([] { return Listening(5000) && Listening(7100) && RaopAnswers(2s); })) << ReadAll(log_);
  }
  void TearDown() override {
    service_.reset();
    zenfa_.Stop();
  }

  // Connections to 7100 from the addresses `from` gives, from eight threads for `seconds`:
  // each sends the configuration and three pictures and closes 10 ms later. Meanwhile
  // the most threads and descriptors Zenfa held, and whether 5000 and the window answered
  // every second.
  struct Churn {
    size_t connections = 0;
    Held most;   // while it went on
    Held after;  // once the churned channels' threads had ended (30 s at most)
    int unanswered = 0;
  };
  template <class From>
  Churn RunChurn(int seconds, From from, size_t idleThreads) {
    Churn churn;
    std::atomic<bool> stop{false};
    std::atomic<size_t> made{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 8; ++t)
      senders.emplace_back([&] {
        while (!stop) {
          const std::string address = from(made++);
          Client client(7100, address.c_str());
          if (!client.connected() || !client.Send(bytes_)) continue;
          std::this_thread::sleep_for(10ms);
        }
      });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    auto probe = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
      const Held now = HeldBy(zenfa_.Pid());
      churn.most.threads = std::max(churn.most.threads, now.threads);
      churn.most.descriptors = std::max(churn.most.descriptors, now.descriptors);
      if (std::chrono::steady_clock::now() >= probe) {
        const bool answered = RaopAnswers(2s) && Command(1) == 1;
        churn.unanswered += answered ? 0 : 1;
        probe += 1s;
      }
      std::this_thread::sleep_for(50ms);
    }
    stop = true;
    for (auto& s : senders) s.join();
    churn.connections = made;
    WaitFor([&] { return (churn.after = HeldBy(zenfa_.Pid())).threads < idleThreads + 10; }, 30);
    return churn;
  }

  std::string bytes_;
  Child zenfa_;
  std::string log_;
  std::unique_ptr<StoppedNameService> service_;
};

// Idle, Zenfa holds a few dozen threads and descriptors. With every look-up waiting on
// the name service, connections churned from one address (one sender key) and from two
// thousand addresses (a key each) leave it within a bound of that: one look-up at a time
// and a short queue, whatever the rate of new channels. (Each look-up was a thread of its
// own before, with a name-service connection: some 600 connections in 15 s held up to 611
// threads and 1,324 descriptors, and 2 s later still 521 and 1,302.)
TEST_F(ZenfaNameLookups, AChurnOfSendersWithAStoppedNameServiceHoldsBoundedThreadsAndDescriptors) {
  std::this_thread::sleep_for(2s);  // reception settles
  const Held idle = HeldBy(zenfa_.Pid());
  std::cout << "idle: " << idle.threads << " threads, " << idle.descriptors << " descriptors\n";
  service_ = std::make_unique<StoppedNameService>();
  ASSERT_TRUE(service_->stopped());

  struct Case {
    const char* name;
    std::string (*from)(size_t);
  };
  const Case cases[] = {
      {"one address", [](size_t) { return std::string("127.0.0.2"); }},
      {"two thousand addresses",
       [](size_t i) { return "127.0." + std::to_string(1 + (i % 2000) / 250) + "." + std::to_string(1 + i % 250); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Churn churn = RunChurn(15, c.from, idle.threads);
    std::cout << c.name << ": " << churn.connections << " connections in 15 s, at most " << churn.most.threads
              << " threads and " << churn.most.descriptors << " descriptors; after it " << churn.after.threads
              << " and " << churn.after.descriptors << "\n";
    EXPECT_GT(churn.connections, 150u);
    // Each look-up holds a name-service connection of its own: descriptors show them.
    EXPECT_LT(churn.most.descriptors, idle.descriptors + 30);
    EXPECT_LT(churn.after.descriptors, idle.descriptors + 10);
    // Threads come and go with the churned channels themselves (a decoding thread each,
    // ended after its channel has gone: up to 90 at once from many addresses on a loaded
    // machine), so they bound the look-ups' threads more loosely; once those have ended,
    // the look-up still waiting on the name service is all that is left.
    EXPECT_LT(churn.most.threads, idle.threads + 200);
    EXPECT_LT(churn.after.threads, idle.threads + 10);
    EXPECT_EQ(churn.unanswered, 0);
  }
  EXPECT_TRUE(zenfa_.Running());
}

}  // namespace

int main(int argc, char** argv) { return MdnsTestMain(argc, argv); }
