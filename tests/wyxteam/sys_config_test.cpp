// "Sys.bin" against Python's ElementTree (files we write are read by it; files it writes,
// with other attribute orders, a byte-order mark and the attributes we never write, are
// read by us), the reading rules of each attribute, and the adapter rule of GetLocalIp on
// fixture trees of the net layer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "net/net_testing.h"
#include "wyxteam/uSysConfig.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// This runs a shell command through popen and returns its standard output. Non-empty input goes
// through a temporary file whose name carries the pid and is redirected to the command's stdin;
// empty input adds no redirection. A failed popen or a nonzero exit status fails the test, and an
// empty string is then returned.
std::string RunPeer(const std::string& cmd, const std::string& input = "") {
  std::string in = cmd;
  std::string inFile;
  if (!input.empty()) {
    inFile = fs::path(LUMORA_BINARY_DIR) / ("sys-bin-in-" + std::to_string(getpid()) + ".json");
    std::ofstream(inFile) << input;
    in += " < " + inFile;
  }
  std::string out;
  FILE* p = popen(in.c_str(), "r");
  EXPECT_NE(p, nullptr);
  if (!p) return out;
  char buf[4096];
  // fread is called until it returns 0, so output of any length is collected in 4096-byte pieces.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << in;
  if (!inFile.empty()) fs::remove(inFile);
  return out;
}

// Attributes in the order they are written.
using Attrs = std::vector<std::pair<std::string, std::string>>;

// The Python peer script run by the system python3. Callers append "read FILE" or "write FILE
// [--bom]"; the trailing space separates them.
const std::string kPeer = "/usr/bin/python3 " LUMORA_SOURCE_DIR "/tests/wyxteam/sys_bin_peer.py ";

class SysBin : public ::testing::Test {
 protected:
  // Each test gets its own empty folder under the build tree, with file_ being Sys.bin inside it.
  void SetUp() override {
    dir_ = fs::path(LUMORA_BINARY_DIR) / "sys-bin" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    file_ = (dir_ / "Sys.bin").string();
  }
  void Write(const std::string& text) { std::ofstream(file_, std::ios::binary) << text; }
  // Writes the root with ElementTree.
  void WriteByPython(const Attrs& attrs, bool bom, const std::string& tag = "wyxTeam") {
    // The peer gets {"tag": ..., "attrs": [[name, value], ...]}. A list of pairs keeps the
    // attribute order, which a JSON object in nlohmann::json (keys sorted) would lose.
    json list = json::array();
    for (const auto& [name, value] : attrs) list.push_back(json::array({name, value}));
    json doc = json::object();
    doc["tag"] = tag;
    doc["attrs"] = list;
    RunPeer(kPeer + "write " + file_ + (bom ? " --bom" : ""), doc.dump());
  }
  fs::path dir_;
  std::string file_;
};

// A file written by Save is read by ElementTree with exactly seven attributes in a fixed order and
// numbers as unsigned decimals. The title with a quote, an ampersand and angle brackets comes back
// intact, so it was escaped for XML. Reading the file back gives the defaults for the two
// unwritten fields: port 1235 and shadow true.
TEST_F(SysBin, WrittenFileIsReadByElementTreeWithAttributesInOrder) {
  TSysConfig c;
  c.FSchoolTitle = "第一中学 \"A&B\" <x>";
  c.FHost = "http://10.0.0.2:8080/";
  c.FSchoolId = 18446744073709551615u;  // all bits: reads back whole, not as a negative number
  c.FRoomId = 9223372036854775808u;     // 2^63
  c.FRoomIp = " 10.0.0.5 ";
  c.FTeamId = 10000;
  c.FTeamNum = 3000000000u;
  c.FRoomPort = 4000;  // never written
  c.Shadow = false;    // never written
  c.Save(file_);
  // The peer prints the root tag and the attribute pairs in file order.
  json got = json::parse(RunPeer(kPeer + "read " + file_));
  json want = {{"title", c.FSchoolTitle}, {"host", c.FHost}, {"school", "18446744073709551615"},
               {"roomId", "9223372036854775808"}, {"roomIp", " 10.0.0.5 "}, {"teamId", "10000"},
               {"teamNum", "3000000000"}};
  EXPECT_EQ(got["tag"], "wyxTeam");
  ASSERT_EQ(got["attrs"].size(), 7u) << got.dump();
  size_t i = 0;
  const char* order[] = {"title", "host", "school", "roomId", "roomIp", "teamId", "teamNum"};
  for (const char* name : order) {
    EXPECT_EQ(got["attrs"][i][0], name);
    EXPECT_EQ(got["attrs"][i][1], want[name]) << name;
    ++i;
  }

  TSysConfig back(file_);
  EXPECT_EQ(back.FSchoolTitle, c.FSchoolTitle);
  EXPECT_EQ(back.FSchoolId, c.FSchoolId);
  EXPECT_EQ(back.FRoomId, c.FRoomId);
  EXPECT_EQ(back.FRoomIp, c.FRoomIp);
  EXPECT_EQ(back.FTeamNum, 3000000000u);
  EXPECT_EQ(back.FRoomPort, 1235);
  EXPECT_TRUE(back.Shadow);
}

// Files written by ElementTree must be read whatever the attribute order, with or without a
// byte-order mark and under any root tag. roomPort and shadow are honoured when present.
TEST_F(SysBin, FilesWrittenByElementTreeAreRead) {
  struct Case {
    const char* name;
    Attrs attrs;
    bool bom;
    const char* tag;
    uint16_t port;
    bool shadow;
  };
  const Case cases[] = {
      {"reversed order, mark, port and shadow",
       {{"shadow", "false"}, {"roomPort", "6000"}, {"teamNum", "7"}, {"teamId", "42"}, {"roomIp", "192.168.3.4"},
        {"roomId", "5"}, {"school", "3"}, {"host", "h"}, {"title", "学校"}},
       true, "wyxTeam", 6000, false},
      {"another root name, shadow true",
       {{"roomIp", "192.168.3.4"}, {"teamNum", "7"}, {"shadow", "true"}, {"title", "学校"}, {"school", "3"},
        {"roomId", "5"}, {"teamId", "42"}, {"host", "h"}, {"roomPort", "1235"}},
       false, "config", 1235, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteByPython(c.attrs, c.bom, c.tag);
    TSysConfig s(file_);
    EXPECT_EQ(s.FSchoolTitle, "学校");
    EXPECT_EQ(s.FHost, "h");
    EXPECT_EQ(s.FSchoolId, 3u);
    EXPECT_EQ(s.FRoomId, 5u);
    EXPECT_EQ(s.FRoomIp, "192.168.3.4");
    EXPECT_EQ(s.FTeamId, 42u);
    EXPECT_EQ(s.FTeamNum, 7u);
    EXPECT_EQ(s.FRoomPort, c.port);
    EXPECT_EQ(s.Shadow, c.shadow);
  }
}

// Each case sets one attribute in an otherwise empty root, so everything else shows its default:
// empty texts, numbers 0, port 1235 and shadow true. A port keeps its low 16 bits (70000 − 65536 =
// 4464, −1 gives 65535), but beyond 32 bits it falls back to 1235. Once present, shadow is true
// only for the exact text "true". A leading space, a sign, trailing letters or an out-of-range
// number gives 0, while the maxima 4294967295 and 2^64−1 read whole.
TEST_F(SysBin, EachAttributeFallsBackToItsDefault) {
  struct Case {
    const char* attrs;  // inside the root element
    uint64_t school;
    uint32_t teamNum;
    uint16_t port;
    bool shadow;
  };
  const Case cases[] = {
      {"", 0, 0, 1235, true},
      {R"(roomPort="70000")", 0, 0, 4464, true},  // only the low 16 bits remain
      {R"(roomPort="abc")", 0, 0, 1235, true},
      {R"(roomPort="-1")", 0, 0, 65535, true},
      {R"(roomPort="99999999999")", 0, 0, 1235, true},  // not a 32-bit number
      {R"(shadow="True")", 0, 0, 1235, false},
      {R"(shadow="")", 0, 0, 1235, false},
      {R"(shadow="true")", 0, 0, 1235, true},
      {R"(teamNum="4294967295")", 0, 4294967295u, 1235, true},
      {R"(teamNum="4294967296")", 0, 0, 1235, true},
      {R"(teamNum="-1294967296")", 0, 0, 1235, true},  // as older files wrote 3,000,000,000
      {R"(teamNum=" 5")", 0, 0, 1235, true},
      {R"(school="18446744073709551616")", 0, 0, 1235, true},
      {R"(school="-5")", 0, 0, 1235, true},
      {R"(school="12x")", 0, 0, 1235, true},
      {R"(school="18446744073709551615")", 18446744073709551615u, 0, 1235, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attrs);
    // The file is written raw, so each case controls its exact bytes.
    Write(std::string("<?xml version=\"1.0\"?>\n<wyxTeam ") + c.attrs + "/>\n");
    TSysConfig s(file_);
    EXPECT_EQ(s.FSchoolTitle, "");
    EXPECT_EQ(s.FRoomIp, "");
    EXPECT_EQ(s.FSchoolId, c.school);
    EXPECT_EQ(s.FTeamNum, c.teamNum);
    EXPECT_EQ(s.FRoomPort, c.port);
    EXPECT_EQ(s.Shadow, c.shadow);
  }
}

// Empty text, an unclosed tag, plain text and mismatched tags all throw runtime_error with the
// file's path in the message. A missing file on reading, and a missing folder on saving, throw as
// well.
TEST_F(SysBin, UnreadableFileRaisesWithItsName) {
  const char* texts[] = {"", "<wyxTeam title=\"a\"", "not xml at all", "<a></b>"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    Write(text);
    try {
      TSysConfig s(file_);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(file_), std::string::npos) << e.what();
    }
  }
  fs::remove(file_);
  EXPECT_THROW(TSysConfig{file_}, std::runtime_error);
  EXPECT_THROW(TSysConfig().Save((dir_ / "missing" / "Sys.bin").string()), std::runtime_error);
}

// ---- GetLocalIp on fixture trees ------------------------------------------------------

struct Nic {
  std::string name;
  // The index is written as ifindex and as the last digit of the hardware address.
  int index;
  bool wireless;
  // Gateways use the little-endian hex of /proc/net/route; for example "0101A8C0" is 192.168.1.1.
  std::string gateway;  // route table hex, empty: no default route
  std::string address;  // empty: none
  // ARP type 1 is Ethernet; the case using 512 (PPP) must not count.
  int arpType = 1;
};

// Each call of With builds fake sysfs and procfs trees for the given adapters and points the net
// layer at them. It registers each adapter's address with a /24 mask and returns what GetLocalIp
// gives. TearDown restores the net layer's defaults.
class LocalIp : public ::testing::Test {
 protected:
  void TearDown() override { net_testing::Reset(); }
  std::string With(const std::vector<Nic>& nics) {
    // A tree per test and call: ctest runs the tests of this file at the same time.
    fs::path root = fs::path(LUMORA_BINARY_DIR) / "local-ip" /
                    (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
                     std::to_string(++n_));
    fs::remove_all(root);
    // This is the header line of /proc/net/route; rows follow for adapters with a gateway.
    std::string route = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    std::vector<net_testing::Ipv4Address> addresses;
    for (const Nic& n : nics) {
      fs::path d = root / "sys" / "class" / "net" / n.name;
      fs::create_directories(d);
      std::ofstream(d / "type") << n.arpType << "\n";
      std::ofstream(d / "ifindex") << n.index << "\n";
      std::ofstream(d / "address") << "52:54:00:00:00:0" << n.index << "\n";
      std::ofstream(d / "addr_len") << "6\n";
      // Bit 0x1 of the flags marks the interface up.
      std::ofstream(d / "flags") << "0x1003\n";
      std::ofstream(d / "carrier") << "1\n";
      // A wireless subfolder is how sysfs marks a wireless adapter.
      if (n.wireless) fs::create_directories(d / "wireless");
      // Each adapter with a gateway gets a default route: destination 0, mask 0 and flags 0003,
      // meaning up and via a gateway.
      if (!n.gateway.empty()) route += n.name + "\t00000000\t" + n.gateway + "\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
      if (!n.address.empty()) addresses.push_back({n.name, n.address, "255.255.255.0"});
    }
    fs::create_directories(root / "proc" / "net");
    std::ofstream(root / "proc" / "net" / "route") << route;
    net_testing::SetRoots((root / "sys").string(), (root / "proc").string());
    net_testing::SetIpv4Addresses(addresses);
    return GetLocalIp();
  }
  int n_ = 0;
};

TEST_F(LocalIp, FirstWiredOrWirelessAdapterWithAGatewayGivesTheAddress) {
  struct Case {
    const char* name;
    std::vector<Nic> nics;
    const char* want;
  };
  const Case cases[] = {
      {"gateway 192.168.1.1 counts", {{"eth0", 2, false, "0101A8C0", "192.168.1.20"}}, "192.168.1.20"},
      {"no gateway does not count", {{"eth0", 2, false, "", "192.168.1.20"}}, "0.0.0.0"},
      {"gateway 0.0.0.0 does not count", {{"eth0", 2, false, "00000000", "192.168.1.20"}}, "0.0.0.0"},
      {"gateway 255.255.255.255 does not count", {{"eth0", 2, false, "FFFFFFFF", "192.168.1.20"}}, "0.0.0.0"},
      {"two wired adapters: the first in the system's order",
       {{"eth1", 3, false, "0100000A", "10.0.0.7"}, {"eth0", 2, false, "0101A8C0", "192.168.1.20"}},
       "192.168.1.20"},
      {"a counting adapter without an address is passed over",
       {{"eth0", 2, false, "0101A8C0", ""}, {"wlan0", 3, true, "0108A8C0", "192.168.8.30"}}, "192.168.8.30"},
      {"wireless counts", {{"wlan0", 3, true, "0108A8C0", "192.168.8.30"}}, "192.168.8.30"},
      {"another kind of adapter does not count", {{"ppp0", 2, false, "0101A8C0", "192.168.1.20", 512}}, "0.0.0.0"},
      {"no adapter", {}, "0.0.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(With(c.nics), c.want);
  }
}

// Six adapters without a gateway come before eth9, whose gateway "0100000A" is 10.0.0.1. That
// adapter must still be found after more adapters than the first buffer holds.
TEST_F(LocalIp, ManyAdaptersOutgrowTheFirstBuffer) {
  std::vector<Nic> nics;
  for (int i = 0; i < 6; ++i) nics.push_back({"eth" + std::to_string(i), i + 2, false, "", "10.0.0." + std::to_string(i)});
  nics.push_back({"eth9", 20, false, "0100000A", "10.0.0.99"});
  EXPECT_EQ(With(nics), "10.0.0.99");
}

}  // namespace
