// The group list and screen statuses of the classroom host (tools/classroom-host) turned
// into commands for Zenfa, received by a fake Zenfa (tools/wmsg listen): a table of
// (group, earlier statuses, status -> messages), the captions, texts too long for one
// message, and a Zenfa that is late, missing, slow, refusing or restarted.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "screen_status_fixture.h"

namespace {

using json = nlohmann::json;

// ---- the table -------------------------------------------------------------------------

struct StatusCase {
  const char* name;
  uint32_t group;
  std::vector<json> before;  // statuses applied first: what Zenfa was told so far
  json status;
  std::vector<std::string> sent;
  int liveChecks;  // server-on commands of the whole case, each checked 3 s later
  const char* logged = "";
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class ScreenStatusTable : public ScreenStatus, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(ScreenStatusTable, SendsWhatChanged) {
  const StatusCase& c = GetParam();
  zenfa_ = std::make_unique<FakeZenfa>();
  Connect(c.group);
  for (const json& s : c.before) Apply(s);
  EXPECT_EQ(Apply(c.status), c.sent);
  EXPECT_TRUE(zenfa_->LiveChecksReach(c.liveChecks));
  if (c.liveChecks > 0) EXPECT_TRUE(LogHas("RTSP 服务器回查: Zenfa 直播状态=1"));
  if (*c.logged) EXPECT_TRUE(LogHas(c.logged)) << Log();
  EXPECT_EQ(zenfa_->LiveChecks(), c.liveChecks);
}

const std::vector<StatusCase> kStatusCases = {
    {"StopFromNothingOnlyStopsThePush", 7, {}, Status(1, {}), {"push stop"}, 0},
    {"Stop2AfterServingTurnsTheServerOff", 7, {Status(4, {7})}, Status(2, {7}), {"push stop", "server off"}, 1},
    {"StopAfterReceivingStopsPullingOnly", 7, {Status(3, {5})}, Status(1, {5}), {"push stop", "pull stop"}, 0},
    {"SyncSourceTurnsTheServerOn", 7, {}, Status(3, {7}), {"push stop", "server on"}, 1,
     "SM_SYNC: 本机是广播源(ids 含 TeamNum=7)，启动本机 RTSP 服务器"},
    {"SyncSourceAfterReceivingStopsPullingFirst", 7, {Status(3, {5})}, Status(3, {6, 7}),
     {"push stop", "pull stop", "server on"}, 1},
    {"SyncReceiverPullsWithoutTheMappedPrefixButCaptionsKeepIt", 7, {}, Status(3, {5}),
     {"push stop", kPull5, kScreens5}, 0, "SM_SYNC: 本机是接收端，拉流源=192.168.1.50"},
    {"SyncReceiverOfTheMainScreenCaptionsEveryGroupZero", 7, {}, Status(3, {0}),
     {"push stop", R"(pull ["rtsp://127.0.0.1:8554/live.sdp"])",
      R"(screens [{"ip":"127.0.0.1","name":"主屏"},{"ip":"10.0.0.100","name":"0 组"},)"
      R"({"ip":"10.0.0.101","name":"0 组"}])"},
     0},
    {"SyncReceiverWithoutIdsCaptionsTheMainScreenOnly", 7, {}, Status(3, {}),
     {"push stop", R"(screens [{"ip":"127.0.0.1","name":"主屏"}])"}, 0, "SM_SYNC 收方未解析到广播源 IP\\n"},
    {"SyncReceiverOfAnUnknownGroupPullsNothing", 7, {}, Status(3, {12}),
     {"push stop", R"(screens [{"ip":"127.0.0.1","name":"主屏"}])"}, 0, "SM_SYNC 收方未解析到广播源 IP\\n"},
    {"SameSyncTwiceSendsNoSecondPullList", 7, {Status(3, {5})}, Status(3, {5}), {"push stop", kScreens5}, 0},
    {"SyncReceiverAfterServingTurnsTheServerOffFirst", 7, {Status(4, {7})}, Status(3, {5}),
     {"push stop", "server off", kPull5, kScreens5}, 1},
    {"NewSourceReplacesThePullList", 7, {Status(3, {5})}, Status(3, {6}),
     {"push stop", R"(pull ["rtsp://10.0.0.6:8554/live.sdp"])",
      R"(screens [{"ip":"127.0.0.1","name":"主屏"},{"ip":"10.0.0.6","name":"6 组"}])"},
     0},
    {"Ipv6SourceIsBracketed", 7, {}, Status(3, {8}),
     {"push stop", R"(pull ["rtsp://[2001:db8::8]:8554/live.sdp"])",
      R"(screens [{"ip":"127.0.0.1","name":"主屏"},{"ip":"2001:db8::8","name":"8 组"}])"},
     0},
    // The address would have closed the string and added a second URL.
    {"SourceThatIsNoAddressIsNotPulledAndItsCaptionIsEscaped", 7, {}, Status(3, {9}),
     {"push stop", R"(screens [{"ip":"127.0.0.1","name":"主屏"},{"ip":"10.0.0.9:1/x\",\"rtsp://10.6.6.6","name":"9 组"}])"},
     0, "SM_SYNC: 拉流源不是 IP 地址，不拉流: \"10.0.0.9:1/x\\\",\\\"rtsp://10.6.6.6\""},
    {"PublishTwiceSendsTheServerOnEachTime", 7, {Status(4, {7})}, Status(4, {2, 7}), {"push stop", "server on"}, 2},
    {"PublishOfOtherGroupsOnlyStopsThePush", 7, {}, Status(4, {5, 6}), {"push stop"}, 0},
    {"PublishAfterReceivingStopsPulling", 7, {Status(3, {5})}, Status(4, {7}),
     {"push stop", "pull stop", "server on"}, 1},
    {"OtherModeOnlyStopsThePush", 7, {Status(4, {7})}, Status(7, {7}), {"push stop"}, 1},
    // Group numbers compare as 32-bit values: 4294967295 is -1.
    {"GroupNumberComparesAs32Bits", 4294967295u, {}, Status(4, {-1}), {"push stop", "server on"}, 1},
};

INSTANTIATE_TEST_SUITE_P(Cases, ScreenStatusTable, ::testing::ValuesIn(kStatusCases),
                         [](const ::testing::TestParamInfo<StatusCase>& i) { return std::string(i.param.name); });

// ---- group list ------------------------------------------------------------------------

TEST_F(ScreenStatus, GroupListCaptionsTheMainScreenAndTheOtherGroups) {
  zenfa_ = std::make_unique<FakeZenfa>();
  Connect(6);
  PushGroups(kTeams);
  EXPECT_EQ(zenfa_->Next(),
            R"(screens [{"ip":"127.0.0.1","name":"主屏"},{"ip":"::ffff:192.168.1.50","name":"5 组"},)"
            R"({"ip":"10.0.0.7","name":"7 组"},{"ip":"10.0.0.100","name":"0 组"},{"ip":"10.0.0.101","name":"0 组"},)"
            R"({"ip":"2001:db8::8","name":"8 组"},{"ip":"10.0.0.9:1/x\",\"rtsp://10.6.6.6","name":"9 组"},)"
            R"({"ip":"10.0.0.255","name":"-1 组"}])");
  PushGroups(json::array());
  EXPECT_EQ(zenfa_->Next(), R"(screens [{"ip":"127.0.0.1","name":"主屏"}])");
}

TEST_F(ScreenStatus, GroupListWhileZenfaIsMissingIsDropped) {
  Connect();
  PushGroups(kTeams);
  // Handled in order: once the status is held, the list has been handled too.
  PushStatus(Status(7, {}));
  ASSERT_TRUE(LogHas("到达时 Zenfa 窗口未找到"));
  zenfa_ = std::make_unique<FakeZenfa>();
  // The next thing Zenfa hears is the held status, not the old list.
  EXPECT_EQ(zenfa_->Next(), "push stop");
  PushGroups(kSentinel);
  EXPECT_EQ(zenfa_->Until(kSentinelScreens), std::vector<std::string>{});
}

TEST_F(ScreenStatus, CaptionsTooLongForOneMessageAreCutAtWholeEntries) {
  zenfa_ = std::make_unique<FakeZenfa>();
  Connect();
  // Three entries of 260,000 units: with the main screen, two fit the 524,288 units of
  // one message, the third does not. The body itself stays under 1 MiB.
  json teams = json::array();
  for (int i = 1; i <= 3; ++i) teams.push_back({{"Num", 10 + i}, {"Ip", std::string(260000, char('a' + i))}});
  // On a loaded machine a text of nearly 1 MiB may not cross to the fake Zenfa within
  // the 300 ms of one message: the list then goes again until one arrives.
  std::string got;
  for (int attempt = 0; attempt < 5 && got.empty(); ++attempt) {
    PushGroups(teams);
    got = zenfa_->Next(15000);
  }
  ASSERT_EQ(got.substr(0, 8), "screens ");
  json list = json::parse(got.substr(8), nullptr, false);
  ASSERT_TRUE(list.is_array()) << "a cut text: " << got.substr(got.size() - 50);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["name"], "主屏");
  EXPECT_EQ(list[1]["name"], "11 组");
  EXPECT_EQ(list[2]["name"], "12 组");
  EXPECT_TRUE(LogHas("屏幕列表过长，只发送前 3 项（共 4 项）"));
}

TEST_F(ScreenStatus, GroupListLongerThanZenfaTakesIsCutToItsBound) {
  zenfa_ = std::make_unique<FakeZenfa>();
  Connect();
  // With the main screen, 1,101 entries: Zenfa refuses a list of more than 1,024 whole.
  json teams = json::array();
  for (int i = 0; i < 1100; ++i)
    teams.push_back({{"Num", 100 + i}, {"Ip", "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256)}});
  PushGroups(teams);
  std::string got = zenfa_->Next(15000);
  ASSERT_EQ(got.substr(0, 8), "screens ");
  json list = json::parse(got.substr(8), nullptr, false);
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), ZENFA_SCREENS_MAX_ENTRIES);
  EXPECT_EQ(list[0]["name"], "主屏");
  EXPECT_EQ(list[1023], json({{"ip", "10.1.3.254"}, {"name", "1122 组"}}));
  EXPECT_TRUE(LogHas("屏幕列表过长，只发送前 1024 项（共 1101 项）"));
}

// ---- a late, missing, slow, refusing or restarted Zenfa --------------------------------

TEST_F(ScreenStatus, StatusWaitsForAZenfaThatComesUpTwoSecondsLate) {
  Connect();
  PushStatus(Status(4, {7}));
  ASSERT_TRUE(LogHas("SetScreenStatus: mode=4 到达时 Zenfa 窗口未找到，后台重试 ~30s"));
  // The scenario itself: Zenfa starts two seconds after the status.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  zenfa_ = std::make_unique<FakeZenfa>();
  EXPECT_EQ(zenfa_->Next(), "push stop");
  EXPECT_EQ(zenfa_->Next(), "server on");
  EXPECT_TRUE(LogHas("重试第"));
  std::string log = Log();
  size_t at = log.find("SetScreenStatus: 重试第 ");
  ASSERT_NE(at, std::string::npos);
  int look = std::atoi(log.c_str() + at + std::string("SetScreenStatus: 重试第 ").size());
  EXPECT_GE(look, 4);  // 0.5 s apart: not before the window existed
  EXPECT_LE(look, 60);
  // Applied once, on the retry thread.
  EXPECT_TRUE(zenfa_->LiveChecksReach(1));
  PushGroups(kSentinel);
  EXPECT_EQ(zenfa_->Until(kSentinelScreens), std::vector<std::string>{});
  EXPECT_EQ(LogCount("SetScreenStatus: mode=4, ids 共"), 1u);
}

TEST_F(ScreenStatus, NewerStatusReplacesTheHeldOne) {
  Connect();
  PushStatus(Status(4, {7}));
  PushStatus(Status(3, {5}));
  PushStatus(Status(1, {}));
  ASSERT_TRUE(Eventually([&] { return LogCount("到达时 Zenfa 窗口未找到") == 3; }));
  zenfa_ = std::make_unique<FakeZenfa>();
  // Only the last: the push stops, nothing was on, nothing was pulled.
  EXPECT_EQ(zenfa_->Next(), "push stop");
  PushGroups(kSentinel);
  EXPECT_EQ(zenfa_->Until(kSentinelScreens), std::vector<std::string>{});
  EXPECT_EQ(LogCount("重试第"), 1u);
  EXPECT_EQ(LogCount("SetScreenStatus: mode="), 4u);  // three held, one applied
  EXPECT_EQ(LogCount("SetScreenStatus: mode=1, ids 共"), 1u);
}

TEST_F(ScreenStatus, HeldStatusGivesWayToOneAppliedDirectly) {
  Connect();
  PushStatus(Status(3, {5}));
  ASSERT_TRUE(LogHas("到达时 Zenfa 窗口未找到"));
  zenfa_ = std::make_unique<FakeZenfa>();
  PushStatus(Status(4, {7}));
  PushGroups(kSentinel);
  // The retry may come first; the held status never comes after the newer one.
  std::vector<std::string> got = zenfa_->Until(kSentinelScreens);
  std::vector<std::string> newerOnly = {"push stop", "server on"};
  std::vector<std::string> retryFirst = {"push stop", kPull5, kScreens5, "push stop", "pull stop", "server on"};
  EXPECT_TRUE(got == newerOnly || got == retryFirst) << ::testing::PrintToString(got);
  PushGroups(kSentinel);
  EXPECT_EQ(zenfa_->Until(kSentinelScreens), std::vector<std::string>{});
}

TEST_F(ScreenStatus, StatusIsDroppedAfterThirtySecondsWithoutZenfa) {
  Connect();
  PushStatus(Status(4, {7}));
  ASSERT_TRUE(LogHas("SetScreenStatus: 重试 30s 仍未找到 Zenfa 窗口，指令放弃（Zenfa 未运行？）", 60000));
  zenfa_ = std::make_unique<FakeZenfa>();
  PushGroups(kSentinel);
  EXPECT_EQ(zenfa_->Until(kSentinelScreens), std::vector<std::string>{});
}

TEST_F(ScreenStatus, RestartedZenfaIsToldEverythingAgain) {
  zenfa_ = std::make_unique<FakeZenfa>();
  Connect();
  EXPECT_EQ(Apply(Status(3, {5})), (std::vector<std::string>{"push stop", kPull5, kScreens5}));
  zenfa_.reset();
  zenfa_ = std::make_unique<FakeZenfa>();
  // The same status: the new Zenfa pulls nothing yet, so the list goes out again.
  EXPECT_EQ(Apply(Status(3, {5})), (std::vector<std::string>{"push stop", kPull5, kScreens5}));
  // Serving, then a restart: the new Zenfa's server was never on, so no switch-off.
  EXPECT_EQ(Apply(Status(4, {7})), (std::vector<std::string>{"push stop", "pull stop", "server on"}));
  zenfa_.reset();
  EXPECT_TRUE(LogHas("RTSP 服务器回查: 3 秒后仍找不到 Zenfa 窗口"));
  zenfa_ = std::make_unique<FakeZenfa>();
  EXPECT_EQ(Apply(Status(1, {})), std::vector<std::string>{"push stop"});
}

TEST_F(ScreenStatus, RefusedCommandsAreSentAgainWithTheNextStatus) {
  // A Zenfa that answers 0 to everything: nothing counts as done.
  zenfa_ = std::make_unique<FakeZenfa>(std::vector<std::string>{"--reply", "0"});
  Connect();
  EXPECT_EQ(Apply(Status(3, {5})), (std::vector<std::string>{"push stop", kPull5, kScreens5}));
  EXPECT_EQ(Apply(Status(3, {5})), (std::vector<std::string>{"push stop", kPull5, kScreens5}));
  EXPECT_TRUE(LogHas("SetPullUrls: Zenfa 未接受拉流列表 (Res=0, LastError=0)"));
  EXPECT_EQ(Apply(Status(4, {7})), (std::vector<std::string>{"push stop", "server on"}));
  EXPECT_TRUE(LogHas("SetZenfaServer(1) 已发送到 Zenfa, Res=0"));
  // The server was not acknowledged: no switch-off follows.
  EXPECT_EQ(Apply(Status(1, {})), std::vector<std::string>{"push stop"});
}

TEST_F(ScreenStatus, ServerCommandThatTimesOutIsLoggedAndNotCounted) {
  // Answers after 400 ms: every message times out at 300 ms.
  zenfa_ = std::make_unique<FakeZenfa>(std::vector<std::string>{"--reply", "1", "--delay", "400"});
  Connect();
  EXPECT_EQ(Apply(Status(4, {7})), (std::vector<std::string>{"push stop", "server on"}));
  EXPECT_TRUE(LogHas("SetZenfaServer(1) 发送失败: SendMessageTimeout 未送达, LastError=1460"));
  EXPECT_TRUE(LogHas("RTSP 服务器回查: MSG 8 发送失败 LastError=1460"));
  EXPECT_EQ(Apply(Status(2, {})), std::vector<std::string>{"push stop"});
}

}  // namespace
