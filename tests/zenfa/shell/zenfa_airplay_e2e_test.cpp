// Zenfa's AirPlay reception as a sender on the network meets it: the program started with
// "/pro" inside a network namespace of the test's own with avahi-daemon; avahi-browse
// finds both services, the RAOP server and the AirPlay service answer with the announced
// key (a python3 RTSP client, curl), a python3-cryptography sender pairs with that key,
// and a stop withdraws everything and frees every port.
#include "common/avahi_browse.h"
#include "common/mdns_namespace.h"
#include "common/raop_info.h"
#include "common/run_command.h"
#include "zenfa/shell/zenfa_process.h"

#include <nlohmann/json.hpp>

#include <sstream>

using namespace zenfa_process;

namespace {

[[maybe_unused]] ::testing::Environment* const desktop =
    ::testing::AddGlobalTestEnvironment(new display_harness::PrivateDesktop("640x360"));

// LoopbackLan's adapter address, as Zenfa names the receiver after it.
const char kName[] = "QX-525400123456";
const char kRaopName[] = "525400123456@QX-525400123456";

bool Listening(unsigned short port) {
  return !RunCommand("ss -ltnH 'sport = :" + std::to_string(port) + "'").empty();
}

class ZenfaAirPlay : public ::testing::Test {
 protected:
  void SetUp() override {
    PrivateDataFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lumora-test-bus", 1);
    // The desktop points the system bus nowhere; Zenfa talks to the namespace's daemon.
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    LoopbackLan("airplay");
  }
};

TEST_F(ZenfaAirPlay, ReceptionIsAnnouncedPairsWithTheAnnouncedKeyAndAStopWithdrawsIt) {
  Zenfa zenfa({"/pro"});
  ASSERT_TRUE(zenfa.Up());
  auto raop = WaitForService("_raop._tcp", kRaopName, true);
  ASSERT_TRUE(raop.has_value());
  EXPECT_EQ(raop->port, 5000);
  auto airplay = WaitForService("_airplay._tcp", kName, true);
  ASSERT_TRUE(airplay.has_value());
  EXPECT_EQ(airplay->port, 7000);
  const std::string pk = airplay->txt["pk"];
  ASSERT_EQ(pk.size(), 64u);
  EXPECT_EQ(raop->txt["pk"], pk);
  EXPECT_EQ(airplay->txt["deviceid"], "52:54:00:12:34:56");

  // The members in the order senders read them: device_id, pk, name.
  const std::string deviceInfo = RunCommand("curl -s --max-time 10 http://127.0.0.1:7000/device-info");
  EXPECT_EQ(deviceInfo, "{\"device_id\":\"52:54:00:12:34:56\",\"pk\":\"" + pk + "\",\"name\":\"" + kName + "\"}");
  // The RAOP server the "_raop._tcp" announcement names, with the same key.
  const std::string raopInfo = RaopInfo();
  EXPECT_EQ(raopInfo.substr(0, raopInfo.find(' ')), pk) << raopInfo;

  // The sender checks the receiver's signature with the announced key, then signs.
  std::istringstream steps(RunCommand("/usr/bin/python3 " + std::string(LUMORA_SOURCE_DIR) +
                                      "/tests/zenfa/airplay/pair_client.py http 7000 " + pk + " a:step1,a:step2"));
  std::vector<nlohmann::json> lines;
  for (std::string line; std::getline(steps, line);) lines.push_back(nlohmann::json::parse(line, nullptr, false));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["status"], 200);
  EXPECT_EQ(lines[0]["verified"], true);
  EXPECT_EQ(lines[1]["status"], 200);
  EXPECT_TRUE(lines[1]["connection"].is_null());

  EXPECT_EQ(Command(10), 1);
  EXPECT_FALSE(WaitForService("_airplay._tcp", kName, false).has_value());
  EXPECT_FALSE(WaitForService("_raop._tcp", kRaopName, false).has_value());
  EXPECT_TRUE(WaitFor([] { return !Listening(5000) && !Listening(7000) && !Listening(7100); }));
}

}  // namespace

int main(int argc, char** argv) { return MdnsTestMain(argc, argv); }
