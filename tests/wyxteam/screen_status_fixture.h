// The screen-status tests' fixture: a classroom host (tools/classroom-host), the data
// module of one group logged in with it, a window folder and data folder of the test's
// own, and the statuses and group lists the tests push.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "classroom_host.h"
#include "fake_zenfa.h"
#include "team_log.h"
#include "wyxteam/uMainDm.h"
#include "wyxteam/uSysConfig.h"



// The teams that the statuses of the table carry.
inline const nlohmann::json kTeams = nlohmann::json::parse(R"([
  {"Num": 5, "Ip": "::ffff:192.168.1.50"},
  {"Num": 6, "Ip": "10.0.0.6"},
  {"Num": 7, "Ip": "10.0.0.7"},
  {"Num": 0, "Ip": "10.0.0.100"},
  {"Num": 0, "Ip": "10.0.0.101"},
  {"Num": 8, "Ip": "2001:db8::8"},
  {"Num": 9, "Ip": "10.0.0.9:1/x\",\"rtsp://10.6.6.6"},
  {"Num": -1, "Ip": "10.0.0.255"}
])");

inline nlohmann::json Status(int mode, std::vector<int> ids) {
  return {{"Mode", mode}, {"Ids", ids}, {"Teams", kTeams}};
}

// The group list that ends each step: its captions come after everything the step sent.
inline const nlohmann::json kSentinel = nlohmann::json::array({{{"Num", 4242}, {"Ip", "end"}}});
inline const std::string kSentinelScreens =
    R"(screens [{"ip":"127.0.0.1","name":"主屏"},{"ip":"end","name":"4242 组"}])";

inline const std::string kPull5 = R"(pull ["rtsp://192.168.1.50:8554/live.sdp"])";
inline const std::string kScreens5 =
    R"(screens [{"ip":"127.0.0.1","name":"主屏"},{"ip":"::ffff:192.168.1.50","name":"5 组"}])";

// Windows and data of the test's own; see the top of the file.
class ScreenStatus : public ::testing::Test, protected TeamLogAccess {
 protected:
  static void SetUpTestSuite() { pb2_ = new TeamSchemaPb2("screen-pb2"); }
  static void TearDownTestSuite() { delete pb2_; }

  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name)
      if (c == '/') c = '_';
    dir_ = std::filesystem::path(LUMORA_BINARY_DIR) / "screen-status" / name;
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "data" / "Lumora" / "Team");
    std::filesystem::create_directories(dir_ / "tmp");
    setenv("PROGRAMDATA", (dir_ / "data").c_str(), 1);
    setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    // The user's temp folder stands in the cache folder.
    setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
    // Windows of this test only: other tests run fake Zenfas of their own.
    char wm[] = "/tmp/lumora-wm-screen.XXXXXX";
    ASSERT_NE(mkdtemp(wm), nullptr);
    wmDir_ = wm;
    setenv("LUMORA_WM_DIR", wm, 1);
    log_ = dir_ / "data" / "Lumora" / "Team" / "TeamDm.log";
  }
  void TearDown() override {
    MainDm.reset();
    SysConfig.reset();
    host_.reset();
    zenfa_.reset();
    std::error_code ec;
    std::filesystem::remove_all(wmDir_, ec);
  }

  // The classroom host, then the client of group teamNum logged in with it.
  void Connect(uint32_t teamNum = 7) {
    host_ = std::make_unique<ClassroomHost>(pb2_->Dir(),
                                            std::vector<std::string>{"--answer-login", "--answer-heartbeat"});
    std::ofstream(dir_ / "data" / "Lumora" / "Team" / "Sys.bin")
        << "<?xml version=\"1.0\"?><wyxTeam title=\"t\" host=\"h\" school=\"1\" roomId=\"2\" roomIp=\"127.0.0.1\" "
           "teamId=\"3\" teamNum=\""
        << teamNum << "\" roomPort=\"" << host_->Port() << "\"/>";
    MainDm = std::make_unique<TMainDm>();
    ASSERT_TRUE(MainDm->HasLink());
    host_->NextFrameOf(CMD_TEAM_LOGIN);
    ASSERT_TRUE(Eventually([] { return MainDm->Logined.load(); }));
  }
  void PushStatus(const nlohmann::json& status) {
    host_->Do({{"op", "push"}, {"cmd", CMD_PUSH_TEAM_SCREEN_STATUS}, {"seq", ++seq_}, {"type", "PushTeamScreenStatus"},
               {"value", {{"Status", status}}}});
  }
  void PushGroups(const nlohmann::json& teams) {
    host_->Do({{"op", "push"}, {"cmd", CMD_PUSH_TEAM_SCREEN}, {"seq", ++seq_}, {"type", "PushTeamScreen"},
               {"value", {{"Teams", teams}}}});
  }
  // What Zenfa receives for the status: every message before the sentinel's captions.
  std::vector<std::string> Apply(const nlohmann::json& status) {
    PushStatus(status);
    PushGroups(kSentinel);
    return zenfa_->Until(kSentinelScreens);
  }

  static TeamSchemaPb2* pb2_;
  std::filesystem::path dir_;
  std::string wmDir_;
  int seq_ = 100;
  std::unique_ptr<ClassroomHost> host_;
  std::unique_ptr<FakeZenfa> zenfa_;
};
inline TeamSchemaPb2* ScreenStatus::pb2_ = nullptr;

