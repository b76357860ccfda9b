// The link to the classroom host against tools/classroom-host (python3-protobuf with the
// group protocol's schema compiled by protoc at test time): login, heartbeat by the
// clock, answers and errors, pushed commands, length errors and reconnects, large file
// data, a host that stops answering, a closed port, a full backlog, a stall mid-frame,
// and the log file.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "classroom_host.h"
#include "team_log.h"
#include "win32/win32_testing.h"
#include "wyxteam/uMainDm.h"
#include "wyxteam/uSysConfig.h"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A TCP socket bound to an ephemeral loopback port, with its address.
int LoopbackSocket(sockaddr_in& a) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string Hex32(int32_t v) {
  char t[9];
  std::snprintf(t, sizeof t, "%08x", uint32_t(v));
  return t;
}

class TeamLink : public ::testing::Test, protected TeamLogAccess {
 protected:
  static void SetUpTestSuite() { pb2_ = new TeamSchemaPb2("link-pb2"); }
  static void TearDownTestSuite() { delete pb2_; }

  void SetUp() override {
    dir_ = fs::path(LUMORA_BINARY_DIR) / "link" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "data");
    fs::create_directories(dir_ / "tmp");
    setenv("PROGRAMDATA", (dir_ / "data").c_str(), 1);
    setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    // The user's temp folder stands in the cache folder.
    setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
    log_ = dir_ / "data" / "Lumora" / "Team" / "TeamDm.log";
  }
  void TearDown() override {
    MainDm.reset();
    SysConfig.reset();
    host_.reset();
    win32_testing::ResetClock();
    // Whatever the link logged: one mark, then whole CR LF lines.
    std::string s = Log();
    ASSERT_EQ(s.substr(0, 3), "\xEF\xBB\xBF");
    EXPECT_EQ(s.find("\xEF\xBB\xBF", 3), std::string::npos);
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\n') EXPECT_TRUE(i > 0 && s[i - 1] == '\r') << "bare line feed at " << i;
      if (s[i] == '\r') EXPECT_TRUE(i + 1 < s.size() && s[i + 1] == '\n') << "bare carriage return at " << i;
    }
    EXPECT_EQ(s.substr(s.size() - 2), "\r\n");
  }

  void StartHost(const std::vector<std::string>& flags = {"--answer-login", "--answer-heartbeat"}) {
    host_ = std::make_unique<ClassroomHost>(pb2_->Dir(), flags);
  }
  // "Sys.bin" pointing at the port, then the data module, whose threads start a second
  // later.
  void StartClient(int port, uint32_t teamNum = 7) {
    fs::create_directories(dir_ / "data" / "Lumora" / "Team");
    std::ofstream(dir_ / "data" / "Lumora" / "Team" / "Sys.bin")
        << "<?xml version=\"1.0\"?><wyxTeam title=\"t\" host=\"h\" school=\"1\" roomId=\"2\" roomIp=\"127.0.0.1\" "
           "teamId=\"3\" teamNum=\""
        << teamNum << "\" roomPort=\"" << port << "\"/>";
    MainDm = std::make_unique<TMainDm>();
    ASSERT_TRUE(MainDm->HasLink());
  }
  // Waits for the login of a new connection and answers it.
  json LoggedIn() {
    json login = host_->NextFrameOf(CMD_TEAM_LOGIN);
    EXPECT_TRUE(Eventually([] { return MainDm->Logined.load(); }));
    return login;
  }

  static TeamSchemaPb2* pb2_;
  fs::path dir_;
  std::unique_ptr<ClassroomHost> host_;
};
TeamSchemaPb2* TeamLink::pb2_ = nullptr;

TEST_F(TeamLink, FirstFrameIsTheLoginAndAHeartbeatFollowsTenSecondsOfSilence) {
  win32_testing::FreezeClock(5'000'000);
  StartHost();
  StartClient(host_->Port(), 3000000000u);
  json login = LoggedIn();
  EXPECT_EQ(login["seq"], 0);
  EXPECT_EQ(login["f"], 0);
  // The group number goes out as the same 32 bits. This data module has no UI thread to
  // read a screen from: the size is 0 x 0, and the log says so.
  EXPECT_EQ(uint32_t(login["msg"].value("Num", 0)), 3000000000u);
  // (a field of value 0 is left out of the body, as protobuf encodes it)
  EXPECT_EQ(login["msg"].value("W", 0), 0);
  EXPECT_EQ(login["msg"].value("H", 0), 0);
  EXPECT_TRUE(LogHas("Login screen size 0 x 0\\n"));
  EXPECT_TRUE(MainDm->Connected);

  win32_testing::AdvanceClock(10000);  // not more than 10 s yet
  EXPECT_FALSE(host_->FrameWithin(500));
  win32_testing::AdvanceClock(1);
  json beat = host_->NextFrame();
  EXPECT_EQ(beat["cmd"], CMD_HEARTBEAT);
  EXPECT_EQ(beat["seq"], 1);
  EXPECT_EQ(beat["b"], 0);
  EXPECT_EQ(beat["f"], 0);
  EXPECT_EQ(beat["body"], "");
  win32_testing::AdvanceClock(10001);
  EXPECT_EQ(host_->NextFrame()["seq"], 2);
  EXPECT_TRUE(MainDm->Logined);
}

TEST_F(TeamLink, AnswersReachTheRequestsCallback) {
  StartHost();
  StartClient(host_->Port());
  LoggedIn();
  struct Case {
    const char* name;
    const char* reply;  // without seq
    bool error;
    int32_t num;
  };
  const Case cases[] = {
      {"a response decodes into the response class", R"({"status": 0, "type": "TeamLoginRes", "value": {"Num": 42}})",
       false, 42},
      {"status 101000 gives the exception and no response",
       R"({"status": 101000, "type": "STCException", "value": {"Cmd": 703002, "EType": 17, "Params": ["没有", "x"]}})",
       true, 0},
      {"the response's command is not compared",
       R"({"cmd": 8, "status": 0, "type": "TeamLoginRes", "value": {"Num": 9}})", false, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> calls{0};
    int32_t num = -1;
    TSTCException error;
    bool gotError = false;
    MainDm->Enqueue(std::make_unique<TRequest>(CMD_GET_TEAM_SCREEN_STATUS, std::make_unique<TTeamScreenStatusReq>(),
                                               nullptr, TeamMsgClassOf<TTeamLoginRes>(),
                                               [&](TTeamMsg* req, TSTCException* e, TTeamMsg* res, TStream* files) {
                                                 EXPECT_NE(dynamic_cast<TTeamScreenStatusReq*>(req), nullptr);
                                                 EXPECT_EQ(files, nullptr);
                                                 if (e) gotError = true, error = *e;
                                                 if (auto* r = dynamic_cast<TTeamLoginRes*>(res)) num = r->Num;
                                                 ++calls;
                                               }));
    json frame = host_->NextFrameOf(CMD_GET_TEAM_SCREEN_STATUS);
    EXPECT_EQ(frame["b"], 0);
    json reply = json::parse(c.reply);
    reply["op"] = "reply";
    reply["seq"] = frame["seq"];
    host_->Do(reply);
    ASSERT_TRUE(Eventually([&] { return calls == 1; }));
    EXPECT_EQ(gotError, c.error);
    if (c.error) {
      EXPECT_EQ(error.Cmd, 703002);
      EXPECT_EQ(error.EType, 17);
      EXPECT_EQ(error.Params, (std::vector<std::string>{"没有", "x"}));
      EXPECT_EQ(num, -1);
    } else {
      EXPECT_EQ(num, c.num);
    }
  }
}

TEST_F(TeamLink, ErrorAnswerToTheLoginLeavesItLoggedOut) {
  StartHost({"--answer-heartbeat"});
  StartClient(host_->Port());
  json login = host_->NextFrameOf(CMD_TEAM_LOGIN);
  host_->Do({{"op", "reply"}, {"seq", login["seq"]}, {"status", STATUS_ERROR}, {"type", "STCException"},
             {"value", {{"Cmd", CMD_TEAM_LOGIN}, {"EType", 3}}}});
  EXPECT_TRUE(LogHas("Recv 701002 0 101000 "));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(MainDm->Logined);
  EXPECT_TRUE(MainDm->Connected);
}

TEST_F(TeamLink, PushedCommandsGoToTheirHandlersAndUnknownOnesAreDropped) {
  StartHost();
  StartClient(host_->Port());
  std::atomic<int> screens{0};
  std::vector<int32_t> nums;
  MainDm->RegisterEvent(CMD_PUSH_TEAM_SCREEN, TeamMsgClassOf<TPushTeamScreen>(),
                        [&](TTeamMsg* m, TStream* files, std::unique_ptr<TTeamMsg>&, std::unique_ptr<TStringList>&) {
                          nums.clear();
                          for (auto& t : static_cast<TPushTeamScreen*>(m)->Teams()) nums.push_back(t->Num);
                          EXPECT_EQ(files, nullptr);
                          ++screens;
                        });
  // A handler that returns a result: the host gets a response frame.
  MainDm->RegisterEvent(705001, TeamMsgClassOf<TTeamLoginReq>(),
                        [&](TTeamMsg* m, TStream*, std::unique_ptr<TTeamMsg>& res, std::unique_ptr<TStringList>&) {
                          auto r = std::make_unique<TTeamLoginRes>();
                          r->Num = static_cast<TTeamLoginReq*>(m)->Num + 1;
                          res = std::move(r);
                        });
  LoggedIn();
  host_->Do({{"op", "push"}, {"cmd", CMD_PUSH_TEAM_SCREEN}, {"seq", 50}});  // an empty body
  ASSERT_TRUE(Eventually([&] { return screens == 1; }));
  EXPECT_TRUE(nums.empty());
  host_->Do({{"op", "push"}, {"cmd", 709001}, {"seq", 51}, {"type", "TeamPb"}, {"value", {{"Num", 1}}}});
  EXPECT_TRUE(LogHas("未知的指令 709001\\n"));
  host_->Do({{"op", "push"}, {"cmd", 1}, {"seq", 52}, {"b", kMaxBodyLength}, {"type", "TeamPb"},
             {"value", {{"Ip", std::string(kMaxBodyLength - 4, 'x')}}}});  // the largest body (unknown command)
  EXPECT_TRUE(LogHas("未知的指令 1\\n"));
  // A malformed body ends the frame without an answer.
  host_->Do({{"op", "raw"}, {"hex", Hex32(CMD_PUSH_TEAM_SCREEN) + Hex32(53) + Hex32(2) + Hex32(0) + "0a05"}});
  // -3 counts as a response: its five integers and data are read, and nobody waits for it.
  host_->Do({{"op", "raw"}, {"hex", Hex32(-3) + Hex32(999) + Hex32(0) + Hex32(1) + Hex32(2) + "aabbcc"}});
  EXPECT_TRUE(LogHas("Unknow Res\\n"));
  host_->Do(json::parse(R"({"op": "push", "cmd": 702001, "seq": 54, "type": "PushTeamScreen",
                             "value": {"Teams": [{"Num": 4, "Ip": "10.0.0.4"}, {"Num": 5}]}})"));
  ASSERT_TRUE(Eventually([&] { return screens == 2; }));
  EXPECT_EQ(nums, (std::vector<int32_t>{4, 5}));
  host_->Do({{"op", "push"}, {"cmd", 705001}, {"seq", 55}, {"type", "TeamLoginReq"}, {"value", {{"Num", 10}}}});
  json res = host_->NextFrameOf(705002);
  EXPECT_EQ(res["seq"], 55);
  EXPECT_EQ(res["status"], STATUS_OK);
  EXPECT_EQ(res["body"], "080b");  // Num 11
  EXPECT_TRUE(LogHas("进入了不该到达的代码\\n"));
  EXPECT_TRUE(MainDm->Connected);
  EXPECT_EQ(LogCount("Connect to: 127.0.0.1 OK"), 1u);
}

TEST_F(TeamLink, HeartbeatAnswerIsFiveIntegersAndThePushAfterItIsHandled) {
  win32_testing::FreezeClock(5'000'000);
  StartHost({"--answer-login"});
  StartClient(host_->Port());
  std::atomic<int> screens{0};
  MainDm->RegisterEvent(CMD_PUSH_TEAM_SCREEN, TeamMsgClassOf<TPushTeamScreen>(),
                        [&](TTeamMsg*, TStream*, std::unique_ptr<TTeamMsg>&, std::unique_ptr<TStringList>&) { ++screens; });
  LoggedIn();
  // The last three integers of an answer carry no lengths, whatever they hold: each row
  // is followed at once by a push, which must be read from its first byte.
  const struct {
    const char* name;
    int32_t third, fourth, fifth;
  } cases[] = {
      {"an answer whose fourth integer looks like a body length", 0, 7, 0},
      {"all zero", 0, 0, 0},
      {"negative", 0, -7, -1},
      {"past every length limit", STATUS_ERROR, kMaxBodyLength + 1, kMaxFileLength + 1},
  };
  int seq = 60;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int before = screens;
    host_->Do({{"op", "raw"},
               {"hex", Hex32(CMD_HEARTBEAT) + Hex32(1) + Hex32(c.third) + Hex32(c.fourth) + Hex32(c.fifth) +
                           Hex32(CMD_PUSH_TEAM_SCREEN) + Hex32(++seq) + Hex32(0) + Hex32(0)}});
    ASSERT_TRUE(Eventually([&] { return screens == before + 1; }));
    // Heartbeats go on over the same connection.
    win32_testing::AdvanceClock(HeartbeatInterval + 1);
    EXPECT_EQ(host_->NextFrame()["cmd"], CMD_HEARTBEAT);
  }
  EXPECT_EQ(LogCount("Recv Len Error"), 0u);
  EXPECT_EQ(LogCount("Connect to: 127.0.0.1 OK"), 1u);
  EXPECT_TRUE(MainDm->Connected);
}

TEST_F(TeamLink, LengthOutOfRangeClosesAndTheClientLogsInAgainWithTheNextSequence) {
  StartHost();
  StartClient(host_->Port());
  int lastSeq = LoggedIn()["seq"];
  struct Case {
    const char* name;
    std::string head;
  };
  const Case cases[] = {
      {"body one byte over 1 MiB", Hex32(CMD_PUSH_TEAM_SCREEN) + Hex32(1) + Hex32(kMaxBodyLength + 1) + Hex32(0)},
      {"negative body", Hex32(CMD_PUSH_TEAM_SCREEN) + Hex32(1) + Hex32(-1) + Hex32(0)},
      {"file one byte over 100 MiB", Hex32(CMD_PUSH_TEAM_SCREEN) + Hex32(1) + Hex32(0) + Hex32(kMaxFileLength + 1)},
      {"negative file", Hex32(CMD_PUSH_TEAM_SCREEN) + Hex32(1) + Hex32(0) + Hex32(-1)},
      {"response body over 1 MiB", Hex32(2) + Hex32(1) + Hex32(0) + Hex32(kMaxBodyLength + 1) + Hex32(0)},
  };
  size_t errors = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_->Do({{"op", "raw"}, {"hex", c.head}});
    host_->WaitFor([](const json& e) { return e["event"] == "closed"; });
    json login = LoggedIn();
    EXPECT_GT(login["seq"].get<int>(), lastSeq);
    lastSeq = login["seq"];
    EXPECT_EQ(LogCount("Recv Len Error\\n"), ++errors);
  }
}

TEST_F(TeamLink, LargeFileDataGoesToATempFileThatIsRemovedAfterwards) {
  auto TempDir = [&] { return dir_ / "cache" / "Lumora" / "Temp" / "WyxTeam"; };
  // A file an earlier run left behind goes at start.
  // The user's own levels, as the program makes them.
  fs::path level = dir_ / "cache";
  for (const char* piece : {"Lumora", "Temp", "WyxTeam"}) {
    level /= piece;
    fs::create_directories(level);
    fs::permissions(level, fs::perms::owner_all);
  }
  std::ofstream(TempDir() / "stale") << "x";
  StartHost();
  StartClient(host_->Port());
  EXPECT_FALSE(fs::exists(TempDir() / "stale"));
  struct Seen {
    bool onDisk = false;
    std::string name;
    int64_t size = 0;
    bool patternOk = false;
  };
  Seen seen;
  std::atomic<int> calls{0};
  MainDm->RegisterEvent(CMD_PUSH_TEAM_SCREEN, TeamMsgClassOf<TPushTeamScreen>(),
                        [&](TTeamMsg*, TStream* files, std::unique_ptr<TTeamMsg>&, std::unique_ptr<TStringList>&) {
                          auto* file = dynamic_cast<TFileStream*>(files);
                          seen.onDisk = file != nullptr;
                          seen.name = file ? file->FileName() : "";
                          seen.size = files ? files->Size() : -1;
                          uint8_t head[600];
                          seen.patternOk = files && files->Position() == 0;
                          if (files) files->ReadBuffer(head, sizeof head);
                          for (int i = 0; i < 600; ++i) seen.patternOk = seen.patternOk && head[i] == i % 251;
                          ++calls;
                        });
  LoggedIn();
  struct Case {
    int32_t f;
    bool onDisk;
  };
  const Case cases[] = {{kFileOnDiskLength - 1, false}, {kFileOnDiskLength, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.f);
    int before = calls;
    host_->Do({{"op", "push"}, {"cmd", CMD_PUSH_TEAM_SCREEN}, {"seq", 70}, {"file_len", c.f}});
    ASSERT_TRUE(Eventually([&] { return calls == before + 1; }, 60000));
    EXPECT_EQ(seen.onDisk, c.onDisk);
    EXPECT_EQ(seen.size, c.f);
    EXPECT_TRUE(seen.patternOk);
    if (c.onDisk) {
      EXPECT_EQ(fs::path(seen.name).parent_path(), TempDir());
      EXPECT_EQ(fs::path(seen.name).filename().string().size(), 36u);
      EXPECT_TRUE(Eventually([&] { return !fs::exists(seen.name); }));
    }
  }
  EXPECT_TRUE(fs::is_empty(TempDir()));
}

TEST_F(TeamLink, HostClosingAfterTheLoginWithoutAnswerDoesNotWedgeTheLink) {
  StartHost({"--answer-heartbeat"});
  StartClient(host_->Port());
  json first = host_->NextFrameOf(CMD_TEAM_LOGIN);
  host_->Do({{"op", "close"}});
  json second = host_->NextFrameOf(CMD_TEAM_LOGIN);
  EXPECT_EQ(second["seq"].get<int>(), first["seq"].get<int>() + 1);
  EXPECT_EQ(second["conn"], 2);
  host_->Do({{"op", "reply"}, {"seq", second["seq"]}, {"type", "TeamLoginRes"}});
  EXPECT_TRUE(Eventually([] { return MainDm->Logined.load(); }));
  EXPECT_TRUE(LogHas("请求失败 cmd=701001 seq=0"));
}

TEST_F(TeamLink, HostThatNeverAnswersIsLeftAfterTheResponseTimeOut) {
  win32_testing::FreezeClock(5'000'000);
  StartHost();
  host_->Do({{"op", "set"}, {"answer_login", false}});
  StartClient(host_->Port());
  json first = host_->NextFrameOf(CMD_TEAM_LOGIN);
  EXPECT_EQ(first["conn"], 1);
  win32_testing::AdvanceClock(ResponseTimeout + 1);
  host_->WaitFor([](const json& e) { return e["event"] == "closed"; });
  json second = host_->NextFrameOf(CMD_TEAM_LOGIN);
  EXPECT_EQ(second["conn"], 2);
  EXPECT_GT(second["seq"].get<int>(), first["seq"].get<int>());
  // Answered by hand: switching the host's answers on could race with its reading of
  // either login.
  host_->Do({{"op", "reply"}, {"seq", second["seq"]}, {"type", "TeamLoginRes"}});
  EXPECT_TRUE(Eventually([] { return MainDm->Logined.load(); }));
}

TEST_F(TeamLink, ClosedPortIsRetriedAboutEvery50Ms) {
  sockaddr_in a{};
  int fd = LoopbackSocket(a);
  ASSERT_GE(fd, 0);
  close(fd);  // nobody listens there now
  StartClient(ntohs(a.sin_port));
  ASSERT_TRUE(LogHas("Connect to: 127.0.0.1 FAILED"));
  // The failures repeat one line, which the log counts: a line of the test's own
  // between them writes the count out.
  ::Log("test mark");
  size_t start = LogTimes("Connect to: 127.0.0.1 FAILED");
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  ::Log("test mark");
  size_t tries = LogTimes("Connect to: 127.0.0.1 FAILED") - start;
  // 40 tries at 50 ms; a loaded machine stretches the sleeps, never shortens them.
  EXPECT_GE(tries, 5u);
  EXPECT_LE(tries, 45u);
  EXPECT_FALSE(MainDm->Connected);
}

TEST_F(TeamLink, FullBacklogMakesTheConnectTimeOutAfterThreeSeconds) {
  sockaddr_in a{};
  int fd = LoopbackSocket(a);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(listen(fd, 0), 0);
  // Fill the accept queue until a connect no longer completes.
  std::vector<int> fillers;
  for (int i = 0; i < 16; ++i) {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(c);
    pollfd p{c, POLLOUT, 0};
    if (poll(&p, 1, 300) == 0) break;
  }
  StartClient(ntohs(a.sin_port));
  ASSERT_TRUE(LogHas("Connect to: 127.0.0.1 FAILED", 20000));
  auto first = Clock::now();
  // The next failure repeats the line unless another comes between.
  ::Log("test mark");
  ASSERT_TRUE(Eventually([&] { return LogCount("Connect to: 127.0.0.1 FAILED") >= 2; }, 20000));
  double gap = std::chrono::duration<double>(Clock::now() - first).count();
  // The first failure is seen by polling the log, possibly late, so the gap between the
  // two sightings can come out shorter than the 3 s time-out; it still tells 3 s from 50 ms.
  EXPECT_GE(gap, 2.0);
  EXPECT_LT(gap, 10.0);
  EXPECT_FALSE(MainDm->Connected);
  for (int c : fillers) close(c);
  close(fd);
}

TEST_F(TeamLink, StallInsideAFrameDropsTheLinkAfterFifteenSeconds) {
  StartHost();
  StartClient(host_->Port());
  int lastSeq = LoggedIn()["seq"];
  json sent = host_->Do({{"op", "raw"}, {"hex", Hex32(CMD_PUSH_TEAM_SCREEN) + Hex32(1)}});  // B and F never come
  json closed = host_->WaitFor([](const json& e) { return e["event"] == "closed"; }, 60000);
  // Timed on the host's clock, from before the bytes left to the moment it saw the close:
  // the client's 15 s start after the bytes arrive, so this is never shorter, however
  // late a loaded machine lets this thread see either event.
  double waited = closed.value("t", 0.0) - sent.value("began", 0.0);
  EXPECT_GE(waited, 14.9);
  EXPECT_LT(waited, 55.0);
  EXPECT_GT(LoggedIn()["seq"].get<int>(), lastSeq);
}

TEST(TeamLog, ARepeatedLineIsWrittenOnceAndItsCountBeforeTheNextLineOrAMinuteOn) {
  fs::path dir = fs::path(LUMORA_BINARY_DIR) / "team-log-repeats";
  fs::remove_all(dir);
  fs::create_directories(dir);
  setenv("PROGRAMDATA", dir.c_str(), 1);
  win32_testing::FreezeClock(1'000'000);
  // What an earlier test of this process logged last is not this test's.
  Log("repeats");
  struct Step {
    const char* text;  // logged, or null: the clock moves on a minute
    int times;
  };
  const Step steps[] = {{"a", 3}, {"b", 1}, {"a", 1}, {"c", 2}, {nullptr, 0}, {"c", 1}, {"c", 2}, {nullptr, 0},
                        {"c", 1}, {"d", 1}};
  for (const Step& s : steps) {
    if (!s.text) win32_testing::AdvanceClock(60000);
    for (int i = 0; i < s.times; ++i) Log("%s", s.text);
  }
  win32_testing::ResetClock();
  std::string log = ReadFile(dir / "Lumora" / "Team" / "TeamDm.log");
  std::regex stamp(R"(\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d )");
  log = std::regex_replace(log, stamp, "");
  ASSERT_NE(log.find("repeats\r\n"), std::string::npos);
  EXPECT_EQ(log.substr(log.find("repeats\r\n") + 9),
            "a\r\n" "上一行又重复了 2 次\r\n" "b\r\n" "a\r\n" "c\r\n" "上一行又重复了 2 次\r\n" "上一行又重复了 3 次\r\n" "d\r\n");
}

TEST(TeamLog, ConcurrentLinesKeepOneMarkAndWholeCrLfLines) {
  fs::path dir = fs::path(LUMORA_BINARY_DIR) / "team-log";
  fs::remove_all(dir);
  fs::create_directories(dir);
  setenv("PROGRAMDATA", dir.c_str(), 1);
  const int threads = 8, lines = 200;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([t] {
      for (int i = 0; i < lines; ++i) Log("thread %d line %d %s\\n", t, i, std::string(300, char('a' + t)).c_str());
    });
  for (auto& th : pool) th.join();
  std::string s = ReadFile(dir / "Lumora" / "Team" / "TeamDm.log");
  ASSERT_EQ(s.substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_EQ(s.find("\xEF\xBB\xBF", 3), std::string::npos);
  std::regex line(R"(\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d thread (\d) line \d+ ([a-h])\2{299}\\n)");
  size_t count = 0;
  for (size_t at = 3; at < s.size();) {
    size_t end = s.find("\r\n", at);
    ASSERT_NE(end, std::string::npos);
    std::string l = s.substr(at, end - at);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    EXPECT_EQ(m[2].str()[0], 'a' + std::stoi(m[1].str()));
    EXPECT_EQ(l.find('\n'), std::string::npos);
    ++count;
    at = end + 2;
  }
  EXPECT_EQ(count, size_t(threads * lines));
}

}  // namespace
