/*
 * Checks the plist binding against Python's plistlib and against hostile input. XML written by
 * plistlib is read value by value, written out as binary, and read back by plistlib. Malformed
 * input and absent nodes must give empty answers. Binary lists past the depth, size and cost
 * limits must be refused before the library parses them. Two child processes check loading when
 * the library is missing and when it lacks functions.
 */
#include "zenfa/airplay/plist.h"

#include "win32/win32_testing.h"

#include <gtest/gtest.h>

#include "common/run_command.h"
#include "hostile_plists.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// The input goes to a file named from the run's random seed and the test's name. The script reads
// that file as sys.argv[1], and whatever it prints is returned. The script sits inside single
// quotes on the shell line, so it must contain none itself.
std::string RunPython(const std::string& script, const std::string& input) {
  std::string dir = std::string(LUMORA_BINARY_DIR) + "/plist-fixtures";
  std::system(("mkdir -p " + dir).c_str());
  std::string in = dir + "/in-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::ofstream(in, std::ios::binary) << input;
  std::string cmd = "/usr/bin/python3 -c '" + script + "' " + in;
  return RunCommand(cmd);
}

// plistlib writes the XML the binding reads; the binary the binding writes goes back
// to plistlib, which prints what it found.
TEST(PlistBinding, XmlFromPythonRoundTripsThroughBinaryBackToPython) {
  // Each test needs the library loaded, which plist_load reports with 1.
  ASSERT_EQ(plist_load(), 1);
  const std::string make =
      "import plistlib,sys\n"
      "d={\"name\":\"小组 3\",\"width\":1920,\"scale\":1.5,\"on\":True,"
      "\"blob\":bytes(range(40)),\"streams\":[{\"type\":110},{\"type\":96}]}\n"
      "sys.stdout.buffer.write(plistlib.dumps(d,fmt=plistlib.FMT_XML))";
  std::string xml = RunPython(make, "");
  ASSERT_FALSE(xml.empty());

  plist_t root = nullptr;
  plist_from_xml(xml.data(), uint32_t(xml.size()), &root);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(plist_get_node_type(root), PLIST_DICT);
  // The script wrote exactly six keys, so any other count means a key was lost or invented.
  EXPECT_EQ(plist_dict_get_size(root), 6u);

  char* name = nullptr;
  plist_get_string_val(plist_dict_get_item(root, "name"), &name);
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "小组 3");
  plist_free_string_val(name);

  uint64_t width = 0;
  plist_get_uint_val(plist_dict_get_item(root, "width"), &width);
  EXPECT_EQ(width, 1920u);
  double scale = 0;
  plist_get_real_val(plist_dict_get_item(root, "scale"), &scale);
  EXPECT_EQ(scale, 1.5);
  uint8_t on = 0;
  plist_get_bool_val(plist_dict_get_item(root, "on"), &on);
  EXPECT_EQ(on, 1);
  char* blob = nullptr;
  uint64_t blobLen = 0;
  plist_get_data_val(plist_dict_get_item(root, "blob"), &blob, &blobLen);
  ASSERT_EQ(blobLen, 40u);
  // The blob is bytes(range(40)), so its last byte is 39.
  EXPECT_EQ(blob[39], 39);
  plist_free_string_val(blob);
  plist_t streams = plist_dict_get_item(root, "streams");
  ASSERT_EQ(plist_array_get_size(streams), 2u);
  uint64_t type = 0;
  plist_get_uint_val(plist_dict_get_item(plist_array_get_item(streams, 1), "type"), &type);
  EXPECT_EQ(type, 96u);

  char* bin = nullptr;
  uint32_t binLen = 0;
  // The output must start with the binary format's "bplist00" header before plistlib is asked to
  // read it.
  plist_to_bin(root, &bin, &binLen);
  ASSERT_NE(bin, nullptr);
  ASSERT_GT(binLen, 8u);
  EXPECT_EQ(std::string(bin, 8), "bplist00");
  std::string check = RunPython(
      "import plistlib,sys\n"
      "d=plistlib.load(open(sys.argv[1],\"rb\"))\n"
      "print(d[\"name\"],d[\"width\"],d[\"scale\"],d[\"on\"],len(d[\"blob\"]),d[\"streams\"][1][\"type\"])",
      std::string(bin, binLen));
  plist_to_bin_free(bin);
  // plistlib prints the bool as True, and print adds the trailing newline.
  EXPECT_EQ(check, "小组 3 1920 1.5 True 40 96\n");

  plist_t again = nullptr;
  char* xmlOut = nullptr;
  uint32_t xmlLen = 0;
  plist_to_xml(root, &xmlOut, &xmlLen);
  ASSERT_NE(xmlOut, nullptr);
  // The XML the binding writes must read back through the binding with the same six keys.
  plist_from_xml(xmlOut, xmlLen, &again);
  plist_to_xml_free(xmlOut);
  EXPECT_EQ(plist_dict_get_size(again), 6u);
  plist_free(again);
  plist_free(root);
}

TEST(PlistBinding, MalformedInputGivesNoNode) {
  ASSERT_EQ(plist_load(), 1);
  // The inputs are: nothing, a bare binary header, a header followed by junk, unclosed XML, and
  // plain text.
  const std::string bad[] = {"", "bplist00", "bplist00\xff\xff\xff\xff", "<plist><dict><key>a</key>", "garbage"};
  for (const auto& b : bad) {
    // The node starts as a non-null dummy, so a null afterwards shows the call wrote it; the test
    // then frees that null node.
    plist_t node = reinterpret_cast<plist_t>(1);
    plist_from_bin(b.data(), uint32_t(b.size()), &node);
    EXPECT_EQ(node, nullptr) << b;
    plist_free(node);
  }
  // Getters on absent nodes answer empty values.
  char* s = reinterpret_cast<char*>(1);
  plist_get_string_val(nullptr, &s);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(plist_dict_get_item(nullptr, "x"), nullptr);
}

// What a hostile sender writes never reaches the library: deep nesting, shared objects
// that double at every level, loops, huge arrays and large objects named many times (each
// name a copy in the library) are refused by the walk; lists just inside the limits (and
// every list a writer library makes) are parsed.
TEST(PlistBinding, BinaryListsPastTheLimitsNeverReachTheLibrary) {
  ASSERT_EQ(plist_load(), 1);
  // A SETUP-like body written by plistlib stands in for what a real writer makes, and it must
  // pass.
  const std::string setup = RunPython(
      "import plistlib,sys\n"
      "d={\"ekey\":bytes(72),\"eiv\":bytes(16),\"name\":\"iPad\",\"timingPeerInfo\":{\"Addresses\":[\"::1\"]},"
      "\"streams\":[{\"type\":110,\"streamConnectionID\":7},{\"type\":96,\"audioFormat\":0x40000}]}\n"
      "sys.stdout.buffer.write(plistlib.dumps(d,fmt=plistlib.FMT_BINARY))",
      "");
  using hostile_plist::AsciiObject, hostile_plist::DataObject, hostile_plist::Shared, hostile_plist::SharedContainer,
      hostile_plist::SharedKey, hostile_plist::Utf16Object;
  // The limits these cases pin are 32 levels of nesting, with 4,095 nodes allowed and 4,096
  // refused. The cost figures in the names fit a budget of 64 KiB plus four times the body. For
  // example, 24 × 3,000 = 72,000 bytes is under 65,536 + 4 × 2,163 = 74,188 and passes. With 25
  // names, 75,000 exceeds 65,536 + 4 × 2,167 = 74,204 and is refused.
  struct {
    const char* name;
    std::string body;
    plist_bin_verdict verdict;
  } cases[] = {
      {"a SETUP body from plistlib", setup, PLIST_BIN_OK},
      {"100,000 nested arrays", hostile_plist::Nested(100000), PLIST_BIN_TOO_DEEP},
      {"33 nested arrays", hostile_plist::Nested(33), PLIST_BIN_TOO_DEEP},
      {"32 nested arrays", hostile_plist::Nested(32), PLIST_BIN_OK},
      {"23 doubling arrays", hostile_plist::Doubling(23), PLIST_BIN_TOO_LARGE},
      {"13 doubling arrays (8,191 nodes)", hostile_plist::Doubling(13), PLIST_BIN_TOO_LARGE},
      {"12 doubling arrays (4,095 nodes)", hostile_plist::Doubling(12), PLIST_BIN_OK},
      {"an array holding itself", hostile_plist::SelfLoop(), PLIST_BIN_TOO_DEEP},
      {"a dictionary holding itself through an array", hostile_plist::DictionaryLoop(), PLIST_BIN_TOO_DEEP},
      {"an array of 100,000 integers", hostile_plist::ManyObjects(100000), PLIST_BIN_TOO_LARGE},
      {"an array of 4,096 integers", hostile_plist::ManyObjects(4096), PLIST_BIN_TOO_LARGE},
      {"an array of 4,095 integers", hostile_plist::ManyObjects(4095), PLIST_BIN_OK},
      {"an array claiming 2^32-1 members", hostile_plist::Body({"\xAF\x12\xFF\xFF\xFF\xFF"}), PLIST_BIN_TOO_LARGE},
      {"a reference past the objects", hostile_plist::Body({"\xA1" + hostile_plist::Ref(5)}), PLIST_BIN_MALFORMED},
      {"an array cut short", hostile_plist::Body({"\xA3" + hostile_plist::Ref(0)}), PLIST_BIN_MALFORMED},
      // The payload is counted once per reference, against four times the body and 64 KiB.
      {"a 256 KiB data object named 4,000 times (1 GiB)", Shared(DataObject(256 << 10), 4000), PLIST_BIN_TOO_COSTLY},
      {"a 256 KiB string named 4,000 times", Shared(AsciiObject(256 << 10), 4000), PLIST_BIN_TOO_COSTLY},
      {"a UTF-16 string of 64 Ki characters named 100 times", Shared(Utf16Object(64 << 10), 100),
       PLIST_BIN_TOO_COSTLY},
      {"an array holding a 64 KiB data object, named 100 times", SharedContainer(DataObject(64 << 10), 100),
       PLIST_BIN_TOO_COSTLY},
      {"2,000 dictionary keys naming one 1 KiB string", SharedKey(1024, 2000), PLIST_BIN_TOO_COSTLY},
      {"a 1 KiB data object named 80 times (80 KiB, 1,411 bytes)", Shared(DataObject(1024), 80),
       PLIST_BIN_TOO_COSTLY},
      {"a 1 KiB data object named 60 times (60 KiB, 1,331 bytes)", Shared(DataObject(1024), 60), PLIST_BIN_OK},
      // Three bytes a character, as the library keeps it in UTF-8.
      {"1,000 UTF-16 characters named 25 times (75,000 bytes, 2,167 bytes)", Shared(Utf16Object(1000), 25),
       PLIST_BIN_TOO_COSTLY},
      {"1,000 UTF-16 characters named 24 times (72,000 bytes, 2,163 bytes)", Shared(Utf16Object(1000), 24),
       PLIST_BIN_OK},
      {"a 1 MiB data object named once", Shared(DataObject(1 << 20), 1), PLIST_BIN_OK},
      // The library's getter asserts on the UTF-8 text of U+0000 (the process ends).
      {"a UTF-16 name holding U+0000", hostile_plist::Utf16Name({'a', 0, 'b'}), PLIST_BIN_MALFORMED},
      {"a UTF-16 name", hostile_plist::Utf16Name({'a', 0x4E2D, 'b'}), PLIST_BIN_OK},
      {"a data object longer than the objects", hostile_plist::Body({"\xA1" + hostile_plist::Ref(1), "\x4E" "abc"}),
       PLIST_BIN_MALFORMED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.body.empty());
    SCOPED_TRACE(std::to_string(c.body.size()) + " bytes");
    // The bare check and the checked parse must give the same verdict for every body.
    EXPECT_EQ(plist_bin_check(c.body.data(), uint32_t(c.body.size())), c.verdict);
    // The node is preset to a dummy, so every refusal must reset it to null.
    plist_t node = reinterpret_cast<plist_t>(1);
    EXPECT_EQ(plist_from_bin_checked(c.body.data(), uint32_t(c.body.size()), &node), c.verdict);
    // What passes is what the library makes a tree of.
    EXPECT_EQ(node != nullptr, c.verdict == PLIST_BIN_OK);
    plist_free(node);
  }
}

// The binding loads once per process, so each of these runs in a fresh process of its
// own (the binary started again for this test alone), whatever ran before it here.
TEST(PlistBinding, MissingLibraryLoadsNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child leaves through _Exit, so no destructor or atexit handler runs in it. The verdict
  // comes only from the exit code and the text on stderr. A second plist_load must also give 0: a
  // failed load stays failed.
  EXPECT_EXIT(
      {
        win32_testing::MapLibrary("plist.dll", "/nonexistent/libplist-missing.so");
        const bool nothing = plist_load() == 0 && plist_load() == 0;
        std::fputs(nothing ? "nothing loaded" : "a library was loaded", stderr);
        std::_Exit(nothing ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "nothing loaded");
}

TEST(PlistBinding, LibraryLackingFunctionsLoadsAndEmptySlotsAreNeverCalled) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The stub library loads with 1 even though functions are missing. Each call through an empty
  // slot must leave empty outputs: a null node, a null buffer with length 0, and PLIST_NONE for
  // any node.
  EXPECT_EXIT(
      {
        win32_testing::MapLibrary("plist.dll", std::string(LUMORA_BIN_DIR) + "/libplist_stub.so");
        bool ok = plist_load() == 1;
        plist_t node = reinterpret_cast<plist_t>(1);
        plist_from_bin("bplist00", 8, &node);  // slot empty: nothing called, no node
        ok = ok && node == nullptr;
        char* out = reinterpret_cast<char*>(1);
        uint32_t len = 7;
        plist_to_bin(node, &out, &len);
        ok = ok && out == nullptr && len == 0;
        ok = ok && plist_get_node_type(reinterpret_cast<plist_t>(8)) == PLIST_NONE;
        std::fputs(ok ? "empty slots answered empty" : "a slot misbehaved", stderr);
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "empty slots answered empty");
}

}  // namespace
