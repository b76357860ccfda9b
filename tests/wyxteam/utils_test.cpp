// File, folder and version functions of the group client on real files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "win32/windows.h"
#include "wyxteam/Utils.h"

namespace {

namespace fs = std::filesystem;

// A fresh folder under the build tree, removed afterwards.
class TempTree : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = std::string(LUMORA_BINARY_DIR) + "/utils-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }
  void Write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  fs::path root_;
};

TEST(Utils, AppDirIsTheExecutablesFolderWithoutDotSegments) {
  struct Case {
    const char* exe;
    const char* dir;
  };
  const Case cases[] = {
      {"C:\\x\\.\\y\\p.exe", "C:/x/y/"},
      {"/opt/lumora/./bin/./WyxTeam", "/opt/lumora/bin/"},
      {"/a/././b/p", "/a/b/"},
      {"/p", "/"},
      {"p.exe", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ExtractAppDir(c.exe), c.dir) << c.exe;
  EXPECT_EQ(GetAppDir(), win32::ExeDir() + "/");
}

TEST(Utils, UniqueNamesAreUpperCaseGuidsBetweenPrefixAndSuffix) {
  const std::regex guid("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string name = NewUniqueName("", "");
    ASSERT_EQ(name.size(), 36u);
    ASSERT_TRUE(std::regex_match(name, guid)) << name;
    seen.insert(name);
  }
  EXPECT_EQ(seen.size(), 1000u);
  std::string named = NewUniqueName("tmp_", ".dat");
  EXPECT_EQ(named.size(), 4u + 36u + 4u);
  EXPECT_TRUE(std::regex_match(named.substr(4, 36), guid));
  EXPECT_EQ(named.substr(0, 4), "tmp_");
  EXPECT_EQ(named.substr(40), ".dat");
}

TEST_F(TempTree, TempSubDirIsCreatedUnderTheTempFolder) {
  ASSERT_EQ(setenv("TMPDIR", (root_.string() + "/").c_str(), 1), 0);
  std::string dir = GetTempSubDir("WyxTeam");
  EXPECT_EQ(dir, root_.string() + "/WyxTeam");
  EXPECT_TRUE(fs::is_directory(dir));
  std::string nested = GetTempSubDir("a/b");
  EXPECT_TRUE(fs::is_directory(nested));

  ASSERT_EQ(setenv("TMPDIR", (root_.string() + "/missing").c_str(), 1), 0);
  try {
    GetTempSubDir("WyxTeam");
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "构建临时文件目录失败");
  }
}

TEST_F(TempTree, ClearDirectoryEmptiesTheFolderWithoutFollowingLinks) {
  fs::path target = root_ / "clear";
  fs::path outside = root_ / "outside";
  Write(outside / "keep.txt", "keep");
  Write(outside / "sub" / "keep2.txt", "keep");
  Write(target / "a.txt", "a");
  Write(target / "ro.txt", "read-only");
  fs::permissions(target / "ro.txt", fs::perms::owner_read);
  Write(target / "sub" / "deep" / "b.txt", "b");
  Write(target / "rosub" / "c.txt", "c");
  fs::permissions(target / "rosub", fs::perms::owner_read | fs::perms::owner_exec);
  fs::create_directory_symlink(outside, target / "link-to-dir");
  fs::create_symlink(outside / "keep.txt", target / "link-to-file");
  fs::create_symlink(root_ / "nowhere", target / "dangling");

  ClearDirectory(target.string());

  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_TRUE(fs::is_empty(target)) << fs::directory_iterator(target)->path();
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_TRUE(fs::exists(outside / "sub" / "keep2.txt"));

  ClearDirectory((root_ / "missing").string());  // nothing to do, no error
  ClearDirectory((outside / "keep.txt").string());
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
}

TEST_F(TempTree, FileSizesAreSixtyFourBit) {
  Write(root_ / "empty", "");
  Write(root_ / "five", "12345");
  std::ofstream(root_ / "big").close();
  fs::resize_file(root_ / "big", 5ull << 30);  // sparse: takes no space
  struct Case {
    fs::path file;
    int64_t size;
  };
  const Case cases[] = {
      {root_ / "missing", -1},
      {root_ / "empty", 0},
      {root_ / "five", 5},
      {root_ / "big", int64_t(5) << 30},
      {root_, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(GetFileSize64(c.file.string()), c.size) << c.file;
}

TEST_F(TempTree, FileVersionIsTheProjectVersionOfOurOwnPrograms) {
  std::string text = "stale";
  EXPECT_TRUE(GetFileVersion(win32::ExePath(), text));
  EXPECT_EQ(text, LUMORA_TEST_VERSION);

  Write(root_ / "text.txt", "not a program");
  const std::string without[] = {"/bin/sh", (root_ / "text.txt").string(), (root_ / "missing").string(), ""};
  for (const std::string& f : without) {
    text = "stale";
    EXPECT_FALSE(GetFileVersion(f, text)) << f;
    EXPECT_EQ(text, "") << f;
  }
}

}  // namespace
