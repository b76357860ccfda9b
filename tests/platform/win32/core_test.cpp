/*
 * Checks the Windows API layer on a POSIX system through its ordinary calls. It covers a test
 * clock that can be frozen and advanced, UTF-8 and UTF-16 conversion with the Windows length
 * rules, environment variables, the executable path, library loading by Windows names and built-in
 * modules, the debug output sink and the data root. The clock and the debug sink are process-wide,
 * so ClockTest resets the clock after each test and the sink test clears its sink before it ends.
 * The data root tests use DataRootFixture's root_ folder and its Env helper to set or clear
 * variables for each case.
 */
#include "win32/windows.h"
#include "win32/win32_testing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/data_root_fixture.h"

namespace {

class ClockTest : public ::testing::Test {
 protected:
  // Resets the clock after every test, even one whose expectations failed, so a frozen time never
  // leaks into later tests.
  void TearDown() override { win32_testing::ResetClock(); }
};

TEST_F(ClockTest, FrozenClockMovesOnlyWhenAdvanced) {
  win32_testing::FreezeClock(1000);
  EXPECT_EQ(GetTickCount64(), 1000u);
  // A frozen clock ignores real time passing in Sleep. Only AdvanceClock moves it, here from 1000
  // to 16000.
  Sleep(5);
  EXPECT_EQ(timeGetTime(), 1000u);
  win32_testing::AdvanceClock(15000);
  EXPECT_EQ(GetTickCount(), 16000u);
}

TEST_F(ClockTest, ThirtyTwoBitTicksWrapAfterFortyNineDays) {
  // Starts 10 ms before the 32-bit wrap. Before is 4294967285; after 20 ms the 64-bit count is
  // 4294967305 and the 32-bit value is 9.
  win32_testing::FreezeClock(0xFFFFFFFFull - 10);
  DWORD before = timeGetTime();
  win32_testing::AdvanceClock(20);
  DWORD after = timeGetTime();
  EXPECT_LT(after, before);                // the 32-bit value wrapped
  EXPECT_EQ(int32_t(after - before), 20);  // a signed difference still reads right
  EXPECT_EQ(GetTickCount64(), 0xFFFFFFFFull + 10);
}

TEST_F(ClockTest, ThawKeepsTimeContinuous) {
  win32_testing::FreezeClock(5'000'000);
  win32_testing::ThawClock();
  // Thawing resumes real time from the frozen value, so the reading lies within a second above
  // 5,000,000.
  ULONGLONG t = GetTickCount64();
  EXPECT_GE(t, 5'000'000u);
  EXPECT_LT(t, 5'001'000u);
}

TEST(Text, Utf16RoundTripsCjkAndAstralCharacters) {
  const std::string samples[] = {"", "ZenfaForm", "小组 3", "主屏", "😀 emoji", "mixed 测试 text ✓"};
  for (const auto& s : samples) EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(s)), s) << s;
  EXPECT_EQ(Utf8ToUtf16("😀").size(), 2u);  // a surrogate pair
}

TEST(Text, MalformedInputBecomesReplacementCharacter) {
  const std::string bad[] = {"\xC3", "\xE4\xB8", "\xFF", "\xC0\xAF", "\xED\xA0\x80"};
  // Each sample is one malformed sequence and must become exactly one replacement character.
  for (const auto& s : bad) EXPECT_EQ(Utf8ToUtf16(s), u"\uFFFD") << testing::PrintToString(s);
  // A lone surrogate cannot be encoded, so it becomes the UTF-8 form of U+FFFD.
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

TEST(Text, WindowsConversionSizesIncludeTheZeroForMinusOne) {
  // With a length of -1 the count includes the terminating zero: two characters plus one gives 3.
  int need = MultiByteToWideChar(CP_UTF8, 0, "小组", -1, nullptr, 0);
  EXPECT_EQ(need, 3);
  std::vector<WCHAR> buf(static_cast<size_t>(need));
  // The ANSI code page reads these bytes as UTF-8 here, giving the same count as CP_UTF8.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "小组", -1, buf.data(), need), 3);
  EXPECT_EQ(buf[2], 0);
  char small[2];
  // The two characters need six UTF-8 bytes plus the zero, far more than two, so the call returns
  // 0 and reports the short buffer through GetLastError.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"小组", -1, small, 2, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST(Environment, WindowsLengthRules) {
  ASSERT_TRUE(SetEnvironmentVariableA("LUMORA_T_ENV", "abc"));
  char buf[8];
  // When the value fits, the result is its length without the zero.
  EXPECT_EQ(GetEnvironmentVariableA("LUMORA_T_ENV", buf, sizeof buf), 3u);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(GetEnvironmentVariableA("LUMORA_T_ENV", buf, 3), 4u);  // size needed, with the zero
  WCHAR wbuf[8];
  EXPECT_EQ(GetEnvironmentVariableW(u"LUMORA_T_ENV", wbuf, 8), 3u);
  ASSERT_TRUE(SetEnvironmentVariableW(u"LUMORA_T_ENV", u"数据 😀"));
  // Two CJK characters, a space and a surrogate pair make 5 UTF-16 units.
  EXPECT_EQ(GetEnvironmentVariableW(u"LUMORA_T_ENV", wbuf, 8), 5u);  // a surrogate pair counts two
  EXPECT_EQ(std::u16string(wbuf), u"数据 😀");
  // Five units are too few once the zero is added, so the answer is the 6 units needed.
  EXPECT_EQ(GetEnvironmentVariableW(u"LUMORA_T_ENV", wbuf, 5), 6u);
  // A null value deletes the variable, so the later read finds nothing.
  ASSERT_TRUE(SetEnvironmentVariableW(u"LUMORA_T_ENV", nullptr));
  EXPECT_EQ(GetEnvironmentVariableA("LUMORA_T_ENV", buf, sizeof buf), 0u);
  EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);
}

TEST(Module, ExecutablePathEndsWithItsName) {
  WCHAR buf[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH * 4);
  ASSERT_GT(n, 0u);
  std::string path = Utf16ToUtf8(std::u16string_view(buf, n));
  EXPECT_EQ(path, win32::ExePath());
  EXPECT_NE(path.find("win32_core_test"), std::string::npos);
  EXPECT_EQ(win32::ExeDir() + "/win32_core_test", path);
}

TEST(Library, WindowsNamesLoadDebianLibraries) {
  HMODULE plist = LoadLibraryW(u"plist.dll");
  ASSERT_NE(plist, nullptr);
  EXPECT_NE(GetProcAddress(plist, "plist_new_dict"), nullptr);
  EXPECT_EQ(GetProcAddress(plist, "no_such_function"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  // Names match without regard to case. Loading a module that is already open returns the same
  // handle with another reference, so both frees succeed.
  HMODULE again = LoadLibraryA("PLIST.DLL");
  EXPECT_EQ(again, plist);
  EXPECT_TRUE(FreeLibrary(again));
  EXPECT_TRUE(FreeLibrary(plist));
  HMODULE dnssd = LoadLibraryW(u"dnssd.dll");
  ASSERT_NE(dnssd, nullptr);
  EXPECT_NE(GetProcAddress(dnssd, "DNSServiceRegister"), nullptr);
  FreeLibrary(dnssd);
  EXPECT_EQ(LoadLibraryW(u"missing.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

int builtinValue = 42;
// Resolver for the built-in module: only the symbol Value resolves, and it resolves to the address
// of builtinValue.
void* ResolveBuiltin(const char* symbol) {
  return std::string(symbol) == "Value" ? &builtinValue : nullptr;
}

TEST(Library, BuiltinModulesAnswerFromTheLayer) {
  win32::RegisterBuiltinModule("fake_layer.dll", ResolveBuiltin);
  // The module was registered in lowercase but is still found under a mixed-case name.
  HMODULE m = LoadLibraryA("Fake_Layer.dll");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(GetProcAddress(m, "Value"), &builtinValue);
  EXPECT_EQ(GetProcAddress(m, "Other"), nullptr);
  FreeLibrary(m);
}

TEST(DebugOutput, SinkReceivesEveryLine) {
  std::vector<std::string> lines;
  win32_testing::SetDebugSink([&](const std::string& l) { lines.push_back(l); });
  OutputDebugStringW(u"video decoder error 测试");
  OutputDebugStringA("plain");
  // Clearing the sink stops the capture, so the line written after it is not recorded.
  win32_testing::SetDebugSink(nullptr);
  OutputDebugStringA("after");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "video decoder error 测试");
  EXPECT_EQ(lines[1], "plain");
}

using DataRootTest = DataRootFixture;

TEST_F(DataRootTest, GivenValueElseAbsoluteXdgDataHomeElseHomeWrittenWithSlashes) {
  struct Case {
    const char* name;
    const char* programData;
    std::optional<std::string> xdg, home;
    std::string expected;
    bool created;  // the stand-in for the Windows folder is made; a given one is not
  };
  // given mixes backslashes with a trailing separator, and the result must turn it into
  // root_/given.
  const std::string plain = root_ + "/g", given = root_ + "\\given\\";
  const Case cases[] = {
      {"given", plain.c_str(), root_ + "/x", root_ + "/h", plain, false},
      {"given with backslashes and trailing separators", given.c_str(), {}, {}, root_ + "/given", false},
      {"given as the file-system root", "//", {}, {}, "/", false},
      {"none given: xdg data home", nullptr, root_ + "/x1", root_ + "/h", root_ + "/x1", true},
      {"empty given: xdg data home", "", root_ + "/x2/", root_ + "/h", root_ + "/x2", true},
      {"relative xdg data home is ignored", nullptr, std::string("rel/data"), root_ + "/h3",
       root_ + "/h3/.local/share", true},
      {"empty xdg data home is ignored", nullptr, std::string(), root_ + "/h4", root_ + "/h4/.local/share", true},
      {"no xdg data home", nullptr, {}, root_ + "/h5", root_ + "/h5/.local/share", true},
  };
  for (const Case& c : cases) {
    Env("XDG_DATA_HOME", c.xdg);
    Env("HOME", c.home);
    // The text form and the buffer form must agree. The buffer form returns the length without the
    // zero.
    EXPECT_EQ(win32::DataRoot(c.programData), c.expected) << c.name;
    char buffer[512];
    EXPECT_EQ(win32::DataRoot(c.programData, buffer, sizeof buffer), c.expected.size()) << c.name;
    EXPECT_EQ(std::string(buffer), c.expected) << c.name;
    if (c.created) EXPECT_TRUE(std::filesystem::is_directory(c.expected)) << c.name;
    if (!c.created && c.expected != "/") EXPECT_FALSE(std::filesystem::exists(c.expected)) << c.name;
  }
}

TEST_F(DataRootTest, WithoutHomeTheStandInIsUnderTheCurrentFolder) {
  Env("XDG_DATA_HOME", {});
  Env("HOME", {});
  const std::filesystem::path before = std::filesystem::current_path();
  // With neither variable set the result is relative, so the current folder decides where the
  // folder is made; the folder is restored afterwards.
  std::filesystem::current_path(root_);
  EXPECT_EQ(win32::DataRoot(nullptr), "./.local/share");
  EXPECT_TRUE(std::filesystem::is_directory(root_ + "/.local/share"));
  std::filesystem::current_path(before);
}

TEST_F(DataRootTest, BufferFormSaysHowMuchItNeedsAndNeverOverruns) {
  const std::string longRoot = "/" + std::string(600, 'd');
  char buffer[64];
  // The filler shows any byte written past the length handed to the call.
  std::memset(buffer, 'z', sizeof buffer);
  // Too small: the needed length (at least), an empty text, nothing past the buffer.
  const size_t need = win32::DataRoot(longRoot.c_str(), buffer, 32);
  EXPECT_GE(need, 32u);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(buffer[32], 'z');
  EXPECT_EQ(win32::DataRoot("/abc", buffer, 4), 4u) << "no room for the zero";
  // Five bytes fit the four characters and the zero, so the text is written.
  EXPECT_EQ(win32::DataRoot("/abc", buffer, 5), 4u);
  EXPECT_STREQ(buffer, "/abc");
  EXPECT_EQ(win32::DataRoot("/abc", nullptr, 0), 4u);
  // The text form grows to whatever the root needs.
  EXPECT_EQ(win32::DataRoot(longRoot.c_str()), longRoot);
}

}  // namespace
