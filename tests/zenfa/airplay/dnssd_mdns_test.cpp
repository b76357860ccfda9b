// The announcement and the host-name look-up against a real avahi-daemon, which the
// program's main starts in a private network namespace (tests/common/mdns_namespace.sh);
// avahi-browse and avahi-publish are the peers.
#include "zenfa/airplay/dnssd.h"

#include <gtest/gtest.h>

#include "common/keep_libdbus.h"

#include "common/mdns_namespace.h"
#include "common/run_command.h"
#include "common/avahi_browse.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

const unsigned char kHw[6] = {0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6};

std::string PublicKeyHex() {
  char pk[DNSSD_PUBLIC_KEY_TEXT_SIZE] = {};
  dnssd_get_device_info(nullptr, nullptr, pk, nullptr);
  return pk;
}

class Announcement : public ::testing::Test {
 protected:
  void SetUp() override {
    int error = -1;
    dnssd_ = dnssd_init(&error);
    ASSERT_NE(dnssd_, nullptr) << error;
  }
  void TearDown() override { dnssd_destroy(dnssd_); }
  dnssd_t* dnssd_ = nullptr;
};

TEST_F(Announcement, BothServicesShowTheirNamesPortsAndEveryTxtValueAndGoWhenWithdrawn) {
  ASSERT_EQ(dnssd_register_raop(dnssd_, "Room 3", 5000, kHw, 6, 0), 1);
  ASSERT_EQ(dnssd_register_airplay(dnssd_, "Room 3", 7000, kHw, 6), 0);
  const std::string pk = PublicKeyHex();
  ASSERT_EQ(pk.size(), 64u);

  auto raop = WaitForService("_raop._tcp", "A1B2C3D4E5F6@Room 3", true);
  ASSERT_TRUE(raop.has_value());
  EXPECT_EQ(raop->port, 5000);
  const std::map<std::string, std::string> raopTxt = {
      {"txtvers", "1"}, {"ch", "2"},       {"cn", "0,1,3"},     {"et", "0,3,5"},  {"sv", "false"},
      {"da", "true"},   {"sr", "44100"},   {"ss", "16"},        {"pw", "false"},  {"vn", "3"},
      {"tp", "UDP"},    {"md", "0,1,2"},   {"vs", "220.68"},    {"sm", "false"},  {"ek", "1"},
      {"sf", "0x4"},    {"am", "AppleTV3,2"}, {"pk", pk},
  };
  EXPECT_EQ(raop->txt, raopTxt);

  auto airplay = WaitForService("_airplay._tcp", "Room 3", true);
  ASSERT_TRUE(airplay.has_value());
  EXPECT_EQ(airplay->port, 7000);
  const std::map<std::string, std::string> airplayTxt = {
      {"rmodel", "Android1,0"}, {"srcvers", "220.68"}, {"deviceid", "a1:b2:c3:d4:e5:f6"},
      {"features", "0x5A7FFFF7,0x1E"}, {"model", "AppleTV3,2"}, {"flags", "0x4"}, {"pk", pk},
      {"pi", "b08f5a79-db29-4384-b456-a4784d9e6055"}, {"vv", "2"},
  };
  EXPECT_EQ(airplay->txt, airplayTxt);

  dnssd_unregister_airplay(dnssd_);
  EXPECT_FALSE(WaitForService("_airplay._tcp", "Room 3", false).has_value());
  EXPECT_TRUE(WaitForService("_raop._tcp", "A1B2C3D4E5F6@Room 3", true).has_value());
  dnssd_unregister_raop(dnssd_);
  EXPECT_FALSE(WaitForService("_raop._tcp", "A1B2C3D4E5F6@Room 3", false).has_value());
}

TEST_F(Announcement, PasswordFlagAndARegistrationAgainReplaceTheEarlierOne) {
  ASSERT_EQ(dnssd_register_raop(dnssd_, "First", 5000, kHw, 6, 0), 1);
  ASSERT_TRUE(WaitForService("_raop._tcp", "A1B2C3D4E5F6@First", true).has_value());
  ASSERT_EQ(dnssd_register_raop(dnssd_, "Second", 5001, kHw, 6, 1), 1);
  auto second = WaitForService("_raop._tcp", "A1B2C3D4E5F6@Second", true);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->port, 5001);
  EXPECT_EQ(second->txt.at("pw"), "true");
  EXPECT_FALSE(WaitForService("_raop._tcp", "A1B2C3D4E5F6@First", false).has_value());
}

// A 55-byte receiver name behind the 13 bytes of "A1B2C3D4E5F6@" is over a DNS label's
// 63 bytes: cut at a character boundary, it still announces.
TEST_F(Announcement, LongNamesAreCutAtACharacterBoundaryAndStillAnnounce) {
  std::string name = "A";  // 1 + 18 x 3 = 55 bytes
  for (int i = 0; i < 18; ++i) name += "组";
  ASSERT_EQ(name.size(), 55u);
  ASSERT_EQ(dnssd_register_raop(dnssd_, name.c_str(), 5000, kHw, 6, 0), 1);
  ASSERT_EQ(dnssd_register_airplay(dnssd_, name.c_str(), 7000, kHw, 6), 0);
  // 13 + 1 + 16 x 3 = 62 bytes; a 17th character would end at 65.
  const std::string cut = "A1B2C3D4E5F6@" + name.substr(0, 1 + 16 * 3);
  EXPECT_TRUE(WaitForService("_raop._tcp", cut, true).has_value());
  EXPECT_TRUE(WaitForService("_airplay._tcp", name, true).has_value());
}

TEST(HostNameLookUp, PublishedAddressAnswersItsHostName) {
  AvahiPublisher publisher({"-a", "phone-1.local", "127.0.0.2"});
  char name[256];
  int result = -1;
  // Bounded wait for the address record to be established.
  for (int i = 0; i < 50 && result != 0; ++i) result = dnssd_lookup_host_name("127.0.0.2", name, sizeof name, 200);
  ASSERT_EQ(result, 0);
  EXPECT_STREQ(name, "phone-1");

  char small[4];
  ASSERT_EQ(dnssd_lookup_host_name("127.0.0.2", small, sizeof small, 2000), 0);
  EXPECT_STREQ(small, "pho");
}

// Texts that are no IPv4 address fail at once, even beside the one the daemon answers:
// none of them is read as that address.
TEST(HostNameLookUp, BadAddressesFailWhereTheDaemonAnswersTheAddressTheyResemble) {
  AvahiPublisher publisher({"-a", "phone-3.local", "127.0.0.3"});
  char name[64];
  int result = -1;
  for (int i = 0; i < 50 && result != 0; ++i) result = dnssd_lookup_host_name("127.0.0.3", name, sizeof name, 200);
  ASSERT_EQ(result, 0);
  ASSERT_STREQ(name, "phone-3");
  const char* addresses[] = {"",           "127.0.0",     "127.0.0.3.5", "127.0.0.259",  "127.0.0.3x",
                             "127.0.0.+3", "0127.0.0.3",  " 127.0.0.3",  "127.0.0.3 ",   "127.0.0.3\n",
                             "127.0.0..3", "127.0.0.3.", "::ffff:127.0.0.3", "3.0.0.127.in-addr.arpa"};
  for (const char* address : addresses) {
    SCOPED_TRACE(address);
    std::strcpy(name, "unchanged");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(dnssd_lookup_host_name(address, name, sizeof name, 2000), -1);
    EXPECT_STREQ(name, "");
    // Refused before asking: no wait for an answer, which would take the whole 2 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  }
  // And the address itself still answers.
  ASSERT_EQ(dnssd_lookup_host_name("127.0.0.3", name, sizeof name, 2000), 0);
  EXPECT_STREQ(name, "phone-3");
}

TEST(HostNameLookUp, UnansweredLookUpEndsAfterThreeStepsFor250Ms) {
  char name[64] = "x";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(dnssd_lookup_host_name("127.0.0.9", name, sizeof name, 250), -1);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_STREQ(name, "");
  EXPECT_GE(ms, 290);   // three whole steps of 100 ms
  EXPECT_LT(ms, 1000);  // and not a fourth or the 2 s of a sender look-up
}

}  // namespace

int main(int argc, char** argv) { return MdnsTestMain(argc, argv); }
