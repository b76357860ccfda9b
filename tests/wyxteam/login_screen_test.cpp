// The login's screen size on an X server of known size (Xvfb), read by the running data
// module on its UI thread for each login, and again after xrandr sets a new size: the
// host sees exactly the screen of the moment, capped at 1920 x 1080. And a login held
// on its screen size past the reset of its connection never goes out.
#include <gtest/gtest.h>

#include <glib.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "../platform/fmx/form_probe.h"
#include "classroom_host.h"
#include "fmx/classes.h"
#include "fmx/fmx_testing.h"
#include "team_log.h"
#include "wyxteam/uMainDm.h"
#include "wyxteam/uSysConfig.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

[[maybe_unused]] ::testing::Environment* const desktop =
    ::testing::AddGlobalTestEnvironment(new PrivateDesktop("2560x1440"));

// The program's UI thread: it starts the toolkit and runs its loop, while the test
// thread talks to the classroom host.
class UiThread {
 public:
  UiThread() {
    thread_ = std::thread([this] {
      Application->Initialize();
      started_ = true;
      while (!stop_) g_main_context_iteration(nullptr, TRUE);
    });
    while (!started_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~UiThread() {
    stop_ = true;
    g_main_context_wakeup(nullptr);
    thread_.join();
  }
  void Run(const std::function<void()>& proc) { TThread::Synchronize(nullptr, proc); }

 private:
  std::atomic<bool> started_{false}, stop_{false};
  std::thread thread_;
};

TPointF ScreenSizeOnUi(UiThread& ui) {
  TPointF size;
  ui.Run([&] { size = GetScreenService()->GetScreenSize(); });
  return size;
}

// Gives the server's one output a new mode of that size.
void SetScreenSize(int w, int h) {
  std::string name = std::to_string(w) + "x" + std::to_string(h);
  std::string wh = std::to_string(w) + " " + std::to_string(w) + " " + std::to_string(w) + " " + std::to_string(w) + " " +
                   std::to_string(h) + " " + std::to_string(h) + " " + std::to_string(h) + " " + std::to_string(h);
  for (std::string cmd : {"xrandr --newmode " + name + " 0 " + wh, "xrandr --addmode screen " + name,
                          "xrandr --output screen --mode " + name}) {
    ASSERT_EQ(std::system((cmd + " >/dev/null").c_str()), 0) << cmd;
  }
}

class LoginScreen : public ::testing::Test, protected TeamLogAccess {
 protected:
  void SetUp() override {
    // A folder per test: ctest runs the tests of this file side by side.
    dir_ = fs::path(LUMORA_BINARY_DIR) / "login-screen" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "data" / "Lumora" / "Team");
    fs::create_directories(dir_ / "tmp");
    setenv("PROGRAMDATA", (dir_ / "data").c_str(), 1);
    setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    // The user's temp folder stands in the cache folder.
    setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
    log_ = dir_ / "data" / "Lumora" / "Team" / "TeamDm.log";
    pb2_ = std::make_unique<TeamSchemaPb2>("login-screen-pb2");
    host_ = std::make_unique<ClassroomHost>(pb2_->Dir(),
                                            std::vector<std::string>{"--answer-login", "--answer-heartbeat"});
    std::ofstream(dir_ / "data" / "Lumora" / "Team" / "Sys.bin")
        << "<?xml version=\"1.0\"?><wyxTeam title=\"t\" host=\"h\" school=\"1\" roomId=\"2\" roomIp=\"127.0.0.1\" "
           "teamId=\"3\" teamNum=\"4\" roomPort=\""
        << host_->Port() << "\"/>";
    ui_ = std::make_unique<UiThread>();
  }
  void TearDown() override {
    ui_->Run([] {
      MainDm.reset();
      SysConfig.reset();
    });
    ui_.reset();
    host_.reset();
  }

  fs::path dir_;
  std::unique_ptr<TeamSchemaPb2> pb2_;
  std::unique_ptr<ClassroomHost> host_;
  std::unique_ptr<UiThread> ui_;
};

TEST_F(LoginScreen, EachLoginCarriesTheScreenSizeOfItsMoment) {
  // The data module is made on the UI thread, as the program makes it.
  ui_->Run([] { MainDm = std::make_unique<TMainDm>(); });
  ASSERT_TRUE(MainDm->HasLink());
  const struct {
    int w, h;          // the screen; 0: as the server started
    int loginW, loginH;
  } cases[] = {
      {0, 0, 1920, 1080},  // 2560 x 1440 is capped
      {1600, 900, 1600, 900},
      {1280, 720, 1280, 720},
      {1920, 1080, 1920, 1080},
  };
  int conn = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.loginW) + "x" + std::to_string(c.loginH));
    if (c.w) {
      SetScreenSize(c.w, c.h);
      // The toolkit learns of the change through its event loop.
      ASSERT_TRUE(Eventually([&] {
        TPointF s = ScreenSizeOnUi(*ui_);
        return s.X == c.w && s.Y == c.h;
      }));
      host_->Do({{"op", "close"}});  // the next connect logs in again
    }
    json login = host_->NextFrameOf(CMD_TEAM_LOGIN);
    EXPECT_EQ(login["conn"].get<int>(), ++conn);
    EXPECT_EQ(login["msg"].value("Num", 0), 4);
    EXPECT_EQ(login["msg"].value("W", -1), c.loginW);
    EXPECT_EQ(login["msg"].value("H", -1), c.loginH);
  }
  EXPECT_EQ(LogCount("Login screen size"), 0u);

  // A UI thread that does not answer for long: the login goes out without the size
  // after the wait, and the next one has it again.
  std::atomic<bool> release{false};
  TThread::ForceQueue(nullptr, [&] {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  host_->Do({{"op", "close"}});
  json stuck = host_->NextFrameOf(CMD_TEAM_LOGIN, 60000);
  release = true;
  EXPECT_EQ(stuck["msg"].value("W", 0), 0);
  EXPECT_EQ(stuck["msg"].value("H", 0), 0);
  EXPECT_TRUE(LogHas("Login screen size: the UI thread did not answer"));
  EXPECT_TRUE(LogHas("Login screen size 0 x 0"));
  host_->Do({{"op", "close"}});
  json again = host_->NextFrameOf(CMD_TEAM_LOGIN);
  EXPECT_EQ(again["msg"].value("W", -1), 1920);
  EXPECT_EQ(again["msg"].value("H", -1), 1080);
}

// A screen service whose answers the test lets out one at a time: each connect's login
// waits for the screen size, so the test decides when that login can be queued.
class HeldScreenService : public IFMXScreenService {
 public:
  TPointF GetScreenSize() override {
    std::unique_lock<std::mutex> l(m_);
    int call = ++calls_;
    cv_.notify_all();
    cv_.wait(l, [&] { return allowed_ >= call; });
    return {1280, 720};
  }
  float GetScreenScale() override { return 1; }
  // Waits (bounded) until the client asks for the n-th time.
  bool AskedTimes(int n) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::seconds(30), [&] { return calls_ >= n; });
  }
  void Allow(int n) {
    std::lock_guard<std::mutex> g(m_);
    allowed_ = n;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int calls_ = 0, allowed_ = 0;
};

TEST_F(LoginScreen, LoginThatCouldNotGoOutIsReplacedByTheNextConnectsLogin) {
  HeldScreenService held;
  fmx_testing::SetScreenService(&held);
  // Whatever fails, the data module goes before the service it may be waiting in.
  struct Release {
    HeldScreenService& held;
    UiThread& ui;
    ~Release() {
      held.Allow(1 << 30);
      ui.Run([] { MainDm.reset(); });
      fmx_testing::SetScreenService(nullptr);
    }
  } release{held, *ui_};
  host_->Do({{"op", "set"}, {"close_on_accept", 3}});
  ui_->Run([] { MainDm = std::make_unique<TMainDm>(); });
  ASSERT_TRUE(MainDm->HasLink());
  // Each of the first three connections is reset as the host accepts it; the reset can
  // reach the client during its connect (which then fails) or after. A login asks for
  // the screen size once its connect has succeeded, and is let out only after the host
  // has reset that connection, so it can never go out. The connection an ask belongs to
  // is the client's attempt after every one it has logged.
  int allowed = 0;
  for (;;) {
    ASSERT_TRUE(held.AskedTimes(allowed + 1));
    // Failures in a row are one line and a count, which a line of the test's own writes.
    ::Log("test mark");
    int conn = int(LogTimes("Connect to: 127.0.0.1 FAILED") + LogTimes("Connect to: 127.0.0.1 OK")) + 1;
    SCOPED_TRACE(conn);
    if (conn > 3) break;
    host_->WaitFor([conn](const json& e) { return e["event"] == "closed" && e["conn"] == conn; });
    held.Allow(++allowed);
  }
  held.Allow(1 << 30);
  json login = host_->NextFrameOf(CMD_TEAM_LOGIN);
  EXPECT_EQ(login["conn"], 4);
  EXPECT_TRUE(Eventually([] { return MainDm->Logined.load(); }));
  // Those three logins are dropped, so this connection gets one login, not four.
  EXPECT_FALSE(host_->FrameWithin(1000));
  EXPECT_EQ(LogCount("DoRequest cmd=701001"), 1u);
  EXPECT_EQ(login["seq"], 0);
  // The host closing an idle, logged-in link: reconnect, login, sequence numbers go on.
  host_->Do({{"op", "close"}});
  json again = host_->NextFrameOf(CMD_TEAM_LOGIN);
  EXPECT_EQ(again["conn"], 5);
  EXPECT_EQ(again["seq"].get<int>(), login["seq"].get<int>() + 1);
  EXPECT_TRUE(Eventually([] { return MainDm->Logined.load(); }));
}

}  // namespace
