// The projection code through both forms, read back to the address; the LAN address and
// the registry rule on fixture machines; the network status helpers on the same trees.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <set>

#include "fmx/sysutils.h"
#include "zenfa/display/screen/VideoScreen.h"
#include "zenfa/shell/NetStatus.h"
#include "zenfa/shell/ProjectionCode.h"
#include "zenfa/shell/ProjectionForm.h"
#include "zenfa/shell/ZenfaForm.h"
#include "zenfa/shell/net_machine.h"

namespace {

// inet_addr gives network order, so ntohl turns it into a number comparable with what
// ProjectionCodeAddress returns; text that is no address gives all ones.
uint32_t Host(const char* dotted) { return ntohl(inet_addr(dotted)); }

// True when every character of text is in alphabet; an empty text passes.
bool AllOf(const std::string& text, const char* alphabet) {
  return text.find_first_not_of(alphabet) == std::string::npos;
}

// formA tells which form the address takes: only 192.168 addresses use the six-digit form A.
struct CodeCase {
  const char* address;
  bool formA;
  uint32_t readBack;  // the address the code gives back
};

// Makes a code for every leading digit r its form allows, reads each one back, and counts the
// distinct codes.
TEST(ProjectionCode, EveryDigitOfBothFormsReadsBackTheAddress) {
  const CodeCase cases[] = {
      {"192.168.0.7", true, Host("192.168.0.7")},
      {"192.168.255.255", true, Host("192.168.255.255")},
      {"192.168.1.20", true, Host("192.168.1.20")},
      {"192.168.1", true, Host("192.168.0.1")},  // 9 characters: the parser reads 192.168.0.1
      {"10.2.3.4", false, Host("10.2.3.4")},
      {"172.16.0.1", false, Host("172.16.0.1")},
      {"192.168.", false, 0xFFFFFFFFu},  // 8 characters: form B, and no address
      {"", false, 0xFFFFFFFFu},
      {"no address", false, 0xFFFFFFFFu},
      {"192.169.1.1", false, Host("192.169.1.1")},
  };
  for (const CodeCase& c : cases) {
    std::set<std::string> codes;
    // Form A's leading digit runs from 1 to 8 and form B's from 0 to 14, so 8 and 15 codes per
    // address.
    const uint32_t first = c.formA ? 1 : 0, last = c.formA ? 8 : 14;
    for (uint32_t r = first; r <= last; ++r) {
      const std::string code = MakeProjectionCode(c.address, r);
      SCOPED_TRACE(std::string(c.address) + " r=" + std::to_string(r) + " code=" + code);
      if (c.formA) {
        ASSERT_EQ(code.size(), 6u);
        EXPECT_TRUE(AllOf(code, "0123456789"));
        EXPECT_EQ(code[0], char('0' + r));
      } else {
        ASSERT_EQ(code.size(), 9u);
        EXPECT_TRUE(AllOf(code, "0123456789ABCDEF"));
        // Form B's leading digit is r in hexadecimal: r = 10 gives 'A', and the highest, 14, gives
        // 'E'.
        EXPECT_EQ(code[0], "0123456789ABCDE"[r]);
      }
      const auto back = ProjectionCodeAddress(code);
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(*back, c.readBack);
      codes.insert(code);
    }
    // Distinct digits give distinct masks, so distinct codes.
    EXPECT_EQ(codes.size(), size_t(last - first + 1)) << c.address;
  }
}

// Each text fails one rule: a length other than 6 or 9, a six-digit code led by 0 or 9 (outside 1
// to 8), a nine-digit code led by F (beyond E) or holding G, or letters in a six-digit code.
TEST(ProjectionCode, TextsThatAreNoCodeReadBackNothing) {
  for (const char* text : {"", "12345", "1234567", "012345", "912345", "F12345678", "012345G78", "a1b2c3", "1234567890"})
    EXPECT_FALSE(ProjectionCodeAddress(text).has_value()) << text;
}

struct LanCase {
  const char* name;
  std::vector<std::string> nics;
  bool withoutGateways;
  const char* address;  // the LAN address, empty when no adapter qualifies
};

// The address comes from the first adapter, in interface-index order, that is physical and has a
// default route: veth0 is skipped as virtual and eth1 because it has no gateway.
TEST(LanAddress, FirstQualifyingAdapterInSystemOrder) {
  const LanCase cases[] = {
      {"all", {"eth0", "veth0", "wlan0", "eth1", "eth2"}, false, "192.168.1.20"},
      {"virtual_first", {"veth0", "wlan0", "eth2"}, false, "192.168.8.30"},  // veth0 is no physical adapter
      {"no_gateway_first", {"eth1", "eth2"}, false, "10.20.30.40"},          // eth1 has no gateway
      {"only_virtual", {"veth0"}, false, ""},
      {"no_gateways", {"eth0", "wlan0"}, true, ""},
  };
  for (const LanCase& c : cases) {
    SCOPED_TRACE(c.name);
    NetMachine machine(c.name, c.nics, c.withoutGateways);
    IP_ADDR_STRING lan = TZenfaForm::GetLanIPv4();
    EXPECT_STREQ(lan.IpAddress.String, c.address);
    // The mask is checked only when an address was found.
    if (*c.address) EXPECT_STREQ(lan.IpMask.String, "255.255.255.0");

    // A fresh code reads back the LAN address (all ones without one).
    const std::string code = TZenfaForm::GetProjectionCode();
    // A code is made even when there is no LAN address, and it reads back as all ones.
    ASSERT_TRUE(ProjectionCodeAddress(code).has_value()) << code;
    EXPECT_EQ(*ProjectionCodeAddress(code), *c.address ? Host(c.address) : 0xFFFFFFFFu);
  }
}

// With no interface at all, GetLanIPv4 throws with this message, and GetProjectionCode passes the
// throw on.
TEST(LanAddress, NoAdapterListRaises) {
  NetMachine machine("none", {});
  try {
    TZenfaForm::GetLanIPv4();
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message, "GetAdaptersInfo FAIL!");
  }
  EXPECT_THROW(TZenfaForm::GetProjectionCode(), Exception);
}

// Adapters the fixture backs with a PCI or USB device count as physical; veth0, with no device, a
// name with no interface and the empty name do not. Both helpers must agree.
TEST(LanAddress, RegistryRuleTellsPhysicalFromVirtual) {
  NetMachine machine("registry", {"eth0", "veth0", "wlan0", "eth1"});
  const std::pair<const char*, bool> cases[] = {
      {"eth0", true}, {"wlan0", true}, {"eth1", true}, {"veth0", false}, {"missing0", false}, {"", false},
  };
  for (const auto& [name, physical] : cases) {
    EXPECT_EQ(TZenfaForm::IsPhysicalAdapter(name), physical) << name;
    EXPECT_EQ(IsPhysicalAdapter(Utf8ToUtf16(name)), physical) << name;
  }
}

TEST(LanAddress, ChosenAdapterRulesLaterCodesUntilChosenAgain) {
  NetMachine machine("choice", {"eth0", "eth2"});
  // The choice is applied with no projection form open.
  ASSERT_EQ(ProjectionForm, nullptr);
  // Choosing an adapter's address stores a code for it in ProjectionCode; each later
  // GetProjectionCode keeps reading back that address.
  TZenfaForm::ApplyAdapterChoice("10.20.30.40");
  EXPECT_EQ(ProjectionCodeAddress(ProjectionCode.Get()), Host("10.20.30.40"));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ProjectionCodeAddress(TZenfaForm::GetProjectionCode()), Host("10.20.30.40"));
  // Chosen again with nothing picked: the LAN address again.
  TZenfaForm::ApplyAdapterChoice("");
  EXPECT_EQ(ProjectionCodeAddress(ProjectionCode.Get()), Host("192.168.1.20"));
  EXPECT_EQ(ProjectionCode.Get().size(), 6u);
  // ProjectionCode is shared state; emptying it keeps the choice from reaching later tests.
  ProjectionCode.Set("");
}

// The adapter list and its count are globals, cleared before and after so other tests see an empty
// list.
TEST(NetStatus, AdapterListGrowsWithEveryCallAndTakesConnectionNames) {
  NetMachine machine("list", {"eth0", "veth0", "wlan0", "eth1", "eth2"});
  adapterList.clear();
  adapterCount = 0;
  TProjectionForm::ListAdapters();
  // Only eth0, wlan0 and eth2 are listed: veth0 is virtual and eth1 has no gateway.
  ASSERT_EQ(adapterCount, 3);
  const char16_t* names[] = {u"eth0", u"wlan0", u"eth2"};
  const char16_t* addresses[] = {u"192.168.1.20", u"192.168.8.30", u"10.20.30.40"};
  const char16_t* descriptions[] = {u"Intel Ethernet", u"Realtek Wi-Fi", u"Realtek Ethernet"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(adapterList[i].adapterName, names[i]);
    EXPECT_EQ(adapterList[i].address, addresses[i]);
    EXPECT_EQ(adapterList[i].description, descriptions[i]);
    EXPECT_TRUE(adapterList[i].connectionName.empty());
  }
  // Merging fills each entry's connection name with its adapter name and returns 0.
  EXPECT_EQ(MergeConnectionNames(), 0);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(adapterList[i].connectionName, names[i]);
  TProjectionForm::ListAdapters();  // not cleared: every adapter twice
  EXPECT_EQ(adapterCount, 6);
  EXPECT_EQ(adapterList[3].adapterName, u"eth0");
  adapterList.clear();
  adapterCount = 0;
}

TEST(NetStatus, ConnectionNameAndSsid) {
  {
    NetMachine machine("connected", {"wlan0", "veth0", "eth0"});
    char name[1024];
    EXPECT_EQ(GetConnectionNames(name), 0);
    // The fixture is given wlan0 first, yet eth0 wins: the order is the interfaces' index, where
    // eth0 has the lowest.
    EXPECT_STREQ(name, "eth0");  // the first connected one in the system's order
  }
  {
    // With no carrier on any interface, both helpers still return 0, each with an empty text.
    NetMachine machine("unplugged", {"eth0", "wlan0"}, false, /*carrier=*/false);
    char name[1024];
    EXPECT_EQ(GetConnectionNames(name), 0);
    EXPECT_STREQ(name, "");
    char ssid[33];
    EXPECT_EQ(GetWifiSsid(ssid), 0);
    EXPECT_STREQ(ssid, "");
  }
  {
    NetMachine machine("wifi", {"wlan0"});
    const std::string longest(32, 'S');
    for (const std::string& wanted : {std::string("教室-5G"), longest}) {
      // The stub answers only for wlan0, with the SSID under test.
      net_testing::SetSsidSource([&](const std::string& nic, std::string* ssid) {
        *ssid = wanted;
        return nic == "wlan0";
      });
      char ssid[33];
      // Filling with 'x' makes a missing terminator or a short copy show in the comparison; 33
      // bytes hold 32 SSID bytes and the zero.
      std::memset(ssid, 'x', sizeof ssid);
      EXPECT_EQ(GetWifiSsid(ssid), 0);
      EXPECT_EQ(std::string(ssid), wanted);  // bytes unchanged, a 32-byte SSID whole with its zero
    }
  }
}

// The Miracast state is 1 when the library is not running.
TEST(NetStatus, MiracastUnusableWhileTheLibraryDoesNotRun) { EXPECT_EQ(GetMiracastState(), 1); }

// Text, Chinese and empty text included, comes back unchanged.
TEST(NetStatus, Utf8ToAnsiKeepsText) {
  for (const char* text : {"", "Lumora", "网络未连接", "教室 5G"}) EXPECT_EQ(Utf8ToAnsi(text), text);
}

}  // namespace
