// The DNS-SD module without a daemon: loading the library, refused registrations, the
// kept device information, and the PTR reply decoding and trimming.
#include "zenfa/airplay/dnssd.h"

#include "win32/win32_testing.h"

#include <gtest/gtest.h>

#include "common/keep_libdbus.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The module's 32 raw public-key bytes as a string, so key pairs can be compared before and after
// an init.
std::string PublicKey() {
  unsigned char pk[32];
  dnssd_copy_device_keys(pk, nullptr);
  return std::string(reinterpret_cast<char*>(pk), 32);
}

// What the module writes to the console (its log) while fn runs.
template <typename F>
std::string CaptureStdout(F fn) {
  // Flushed first so output buffered before fn does not land in the capture; stdout's descriptor
  // is pointed at a temporary file, and the second flush pushes fn's buffered text into that file
  // before descriptor 1 is restored.
  std::fflush(stdout);
  char path[] = "/tmp/dnssd-log-XXXXXX";
  const int file = mkstemp(path);
  const int saved = dup(1);
  dup2(file, 1);
  fn();
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::string text;
  char buffer[4096];
  // Writes through the duplicated descriptor moved the shared file offset to the end, so it is
  // rewound before reading.
  lseek(file, 0, SEEK_SET);
  for (ssize_t n; (n = read(file, buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
  close(file);
  unlink(path);
  return text;
}

class NoDaemon : public ::testing::Test {
 protected:
  // The library then finds no bus to reach a daemon through, whatever runs on this machine.
  void SetUp() override { setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/lumora-no-bus", 1); }
  // Maps dnssd.dll back to the empty path after each test, so a library one test mapped does not
  // carry over into the next.
  void TearDown() override {
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    win32_testing::MapLibrary("dnssd.dll", "");
  }
};

// The key is read before init and compared after it: even an init that finds no library has
// replaced the key pair.
TEST_F(NoDaemon, MissingLibraryGivesError3AfterTheKeyPairWasReplaced) {
  const std::string before = PublicKey();
  win32_testing::MapLibrary("dnssd.dll", "/nonexistent/libdns_sd.so.1");
  int error = 0;
  EXPECT_EQ(dnssd_init(&error), nullptr);
  EXPECT_EQ(error, DNSSD_ERROR_LIBNOTFOUND);
  EXPECT_NE(PublicKey(), before);
  EXPECT_EQ(dnssd_init(nullptr), nullptr);  // the error out-value may be left out
}

// libz.so.1 loads but lacks the DNS-SD functions, so init fails when looking them up instead of
// when loading.
TEST_F(NoDaemon, LibraryWithoutTheFunctionsGivesError4) {
  win32_testing::MapLibrary("dnssd.dll", "libz.so.1");
  int error = 0;
  EXPECT_EQ(dnssd_init(&error), nullptr);
  EXPECT_EQ(error, DNSSD_ERROR_PROCNOTFOUND);
}

// With no bus reachable init still succeeds with error 0, and the refusal is only seen at
// registration; the raop instance name is the hardware address as uppercase hex, "@", then the
// name.
TEST_F(NoDaemon, RefusedRegistrationsReturnMinus3AndAreLogged) {
  int error = -1;
  dnssd_t* dnssd = dnssd_init(&error);
  ASSERT_NE(dnssd, nullptr);
  EXPECT_EQ(error, 0);
  const unsigned char hw[6] = {0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6};
  int raop = 0, airplay = 0;
  std::string log = CaptureStdout([&] {
    raop = dnssd_register_raop(dnssd, "Room 3", 5000, hw, 6, 0);
    airplay = dnssd_register_airplay(dnssd, "Room 3", 7000, hw, 6);
  });
  EXPECT_EQ(raop, DNSSD_REGISTRATION_REFUSED);
  EXPECT_EQ(airplay, DNSSD_REGISTRATION_REFUSED);
  EXPECT_NE(log.find("_raop._tcp \"A1B2C3D4E5F6@Room 3\" not announced"), std::string::npos) << log;
  EXPECT_NE(log.find("_airplay._tcp \"Room 3\" not announced"), std::string::npos) << log;

  // "/device-info" still answers for the unannounced receiver.
  char id[DNSSD_DEVICE_ID_SIZE] = {}, pk[DNSSD_PUBLIC_KEY_TEXT_SIZE] = {}, name[DNSSD_NAME_SIZE] = {};
  // The registrations were refused, yet the id (lowercase hex bytes joined by colons), the
  // 64-character key text and the name are kept.
  dnssd_get_device_info(dnssd, id, pk, name);
  EXPECT_STREQ(id, "a1:b2:c3:d4:e5:f6");
  EXPECT_EQ(std::strlen(pk), 64u);
  EXPECT_STREQ(name, "Room 3");

  // Unregistering what was never registered, and unregistering twice, must not fail.
  dnssd_unregister_raop(dnssd);  // nothing registered: harmless
  dnssd_unregister_airplay(dnssd);
  dnssd_unregister_airplay(dnssd);
  dnssd_destroy(dnssd);
}

// "Kept" is stored first so the later calls can show that a call failing with -1 or -2 leaves the
// stored name alone.
TEST_F(NoDaemon, BadAddressesAreRefusedBeforeRegistering) {
  dnssd_t* dnssd = dnssd_init(nullptr);
  ASSERT_NE(dnssd, nullptr);
  const unsigned char hw[6] = {0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6};
  ASSERT_EQ(dnssd_register_airplay(dnssd, "Kept", 7000, hw, 6), DNSSD_REGISTRATION_REFUSED);

  std::vector<unsigned char> big(128, 0xab);
  EXPECT_EQ(dnssd_register_raop(dnssd, "x", 5000, big.data(), 128, 0), -1);
  // 12 hexadecimal digits and the name stay below 255 characters, or nothing is tried.
  EXPECT_EQ(dnssd_register_raop(dnssd, std::string(242, 'n').c_str(), 5000, hw, 6, 0), DNSSD_REGISTRATION_REFUSED);
  // 12 + 242 = 254 is below 255, so registration is tried and refused; 12 + 243 = 255 is not, and
  // -2 comes back without trying.
  EXPECT_EQ(dnssd_register_raop(dnssd, std::string(243, 'n').c_str(), 5000, hw, 6, 0), -2);

  const unsigned char seven[7] = {1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(dnssd_register_airplay(dnssd, "Other", 7000, seven, 7), -1);
  char name[DNSSD_NAME_SIZE] = {};
  dnssd_get_device_info(dnssd, nullptr, nullptr, name);
  EXPECT_STREQ(name, "Kept");
  dnssd_destroy(dnssd);
}

// 22 three-byte characters are 66 bytes, so 63 bytes are exactly 21 whole characters and the first
// cut keeps all 63 bytes.
TEST_F(NoDaemon, DeviceNameIsCutAt63BytesOnACharacterBoundary) {
  dnssd_t* dnssd = dnssd_init(nullptr);
  ASSERT_NE(dnssd, nullptr);
  const unsigned char hw[6] = {1, 2, 3, 4, 5, 6};
  // 20 three-byte characters then quotes: byte 63 falls inside the 22nd character.
  std::string name;
  for (int i = 0; i < 22; ++i) name += "组";
  name += "\"x\"";
  dnssd_register_airplay(dnssd, name.c_str(), 7000, hw, 6);
  char kept[DNSSD_NAME_SIZE] = {};
  dnssd_get_device_info(dnssd, nullptr, nullptr, kept);
  EXPECT_EQ(std::string(kept), name.substr(0, 63));
  for (int i = 0; i < 21; ++i) name += "组";
  // The "ab" prefix moves the boundaries by 2: 2 + 20 x 3 = 62, and a 21st character would end at
  // 65, so 62 bytes are kept.
  dnssd_register_airplay(dnssd, ("ab" + name).c_str(), 7000, hw, 6);
  std::memset(kept, 0, sizeof kept);
  dnssd_get_device_info(dnssd, nullptr, nullptr, kept);
  EXPECT_EQ(std::string(kept), "ab" + name.substr(0, 60));  // 62 bytes: the 21st character would not fit
  dnssd_destroy(dnssd);
}

TEST_F(NoDaemon, LookUpFailsForBadAddressesAndWithoutADaemon) {
  const char* addresses[] = {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.x", "01234.1.1.1", " 1.2.3.4", "1.2.3.4 ",
                             "::1", "127.0.0.1"};
  for (const char* address : addresses) {
    SCOPED_TRACE(address);
    char name[16] = "unchanged";
    EXPECT_EQ(dnssd_lookup_host_name(address, name, sizeof name, 200), -1);
    EXPECT_STREQ(name, "");
  }
  char name[4];
  // A null address and a zero-sized buffer fail at once.
  EXPECT_EQ(dnssd_lookup_host_name(nullptr, name, sizeof name, 100), -1);
  EXPECT_EQ(dnssd_lookup_host_name("127.0.0.1", name, 0, 100), -1);
}

// DNS wire format: each label after a byte holding its length, then a zero byte unless end is
// false.
std::vector<unsigned char> Wire(std::initializer_list<std::string> labels, bool end = true) {
  std::vector<unsigned char> out;
  for (const auto& l : labels) {
    out.push_back(uint8_t(l.size()));
    out.insert(out.end(), l.begin(), l.end());
  }
  if (end) out.push_back(0);
  return out;
}

// The pointer case stops at 0xc0 0x0c without following it; a label claiming 9 bytes with 2 left
// is dropped; of five 60-byte labels four fit, 4 x 61 = 244 characters, since a fifth would reach
// 305, above the 254 limit.
TEST(PtrReply, DecodingStopsWhereTheDataEnds) {
  struct Case {
    const char* what;
    std::vector<unsigned char> data;
    std::string name;
  };
  std::vector<unsigned char> pointer = Wire({"phone-1"}, false);
  pointer.insert(pointer.end(), {0xc0, 0x0c});
  std::vector<unsigned char> overrun = Wire({"host"}, false);
  overrun.insert(overrun.end(), {9, 'a', 'b'});
  std::vector<unsigned char> longName;
  for (int i = 0; i < 5; ++i) {
    longName.push_back(60);
    longName.insert(longName.end(), 60, 'x');
  }
  const std::vector<Case> cases = {
      {"two labels", Wire({"phone-1", "local"}), "phone-1.local."},
      {"no end byte", Wire({"host"}, false), "host."},
      {"compression pointer", pointer, "phone-1."},
      {"label past the data", overrun, "host."},
      {"empty", {}, ""},
      {"root only", {0}, ""},
      {"254 characters at most", longName, std::string(60, 'x') + "." + std::string(60, 'x') + "." +
                                              std::string(60, 'x') + "." + std::string(60, 'x') + "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    char out[255];
    // The return value is the length of the text written, each label followed by a dot.
    EXPECT_EQ(dnssd_decode_ptr_name(c.data.data(), c.data.size(), out), c.name.size());
    EXPECT_EQ(std::string(out), c.name);
  }
}

// Trailing dots go first, then one ".local" ending in any case, but only after some other text, so
// ".local" and "local" are kept and "a.local.local" loses one ending.
TEST(PtrReply, TrimmingRemovesTrailingDotsAndALocalEnding) {
  const std::pair<std::string, std::string> cases[] = {
      {"phone-1.local.", "phone-1"}, {"host.", "host"},     {"a.local", "a"},
      {".local", ".local"},          {"x.LOCAL..", "x"},    {"pad.example.", "pad.example"},
      {"local", "local"},            {"a.local.local", "a.local"},
  };
  for (const auto& [in, out] : cases) {
    std::string text = in;
    dnssd_trim_host_name(text.data());
    EXPECT_EQ(std::string(text.c_str()), out) << in;
  }
}

}  // namespace
