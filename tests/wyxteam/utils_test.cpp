// File, folder and version functions of the group client on real files.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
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
  // mkdtemp fills in the trailing XXXXXX of the writable buffer in place and returns null on
  // failure, so root_ is set only once a unique folder exists.
  void SetUp() override {
    std::string tmpl = std::string(LUMORA_BINARY_DIR) + "/utils-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // Adds owner rights back first so that folders a test left read-only can be entered and
    // emptied; errors go into ec and are ignored so teardown never throws.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }
  void Write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the caller goes on.
    std::ofstream(p) << text;
  }
  fs::path root_;
};

TEST(Utils, AppDirIsTheExecutablesFolderWithoutDotSegments) {
  struct Case {
    const char* exe;
    const char* dir;
  };
  // Each case expects "." segments to be dropped, backslashes to become slashes and the result to
  // end in a slash; a bare file name with no folder gives "".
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
  // Only upper-case hex is accepted, the third group must start with 4 and the fourth with 8, 9, A
  // or B.
  const std::regex guid("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string name = NewUniqueName("", "");
    ASSERT_EQ(name.size(), 36u);
    ASSERT_TRUE(std::regex_match(name, guid)) << name;
    seen.insert(name);
  }
  // A thousand names that all land in the set means no two calls gave the same name.
  EXPECT_EQ(seen.size(), 1000u);
  std::string named = NewUniqueName("tmp_", ".dat");
  // 4 prefix characters plus 36 of the GUID plus 4 suffix characters make 44, so the suffix starts
  // at offset 40.
  EXPECT_EQ(named.size(), 4u + 36u + 4u);
  EXPECT_TRUE(std::regex_match(named.substr(4, 36), guid));
  EXPECT_EQ(named.substr(0, 4), "tmp_");
  EXPECT_EQ(named.substr(40), ".dat");
}

// The user's temp folder is "Lumora/Temp" in the user's cache folder, every level this
// user's alone; a level another user made first, one open to others, or a link in its place
// is refused, and nothing is made beyond it.
TEST_F(TempTree, TempSubDirIsTheUsersOwnAndRefusesLevelsOthersCouldReach) {
  const char* given = std::getenv("XDG_CACHE_HOME");
  // The old value is kept so the variable can be put back at the end of the test.
  const std::string before = given ? given : "";
  const fs::path cache = root_ / "cache";
  // The trailing slash is added on purpose: the expected path below has no doubled slash, so the
  // code must join the cache folder cleanly.
  ASSERT_EQ(setenv("XDG_CACHE_HOME", (cache.string() + "/").c_str(), 1), 0);
  const fs::path temp = cache / "Lumora" / "Temp";
  std::string dir = GetTempSubDir("WyxTeam");
  EXPECT_EQ(dir, (temp / "WyxTeam").string());
  for (const fs::path& level : {cache / "Lumora", temp, temp / "WyxTeam"}) {
    ASSERT_TRUE(fs::is_directory(level)) << level;
    // Every level, newly made, must have exactly owner read, write and search (0700) and nothing
    // for group or others.
    EXPECT_EQ(fs::status(level).permissions() & fs::perms::all, fs::perms::owner_all) << level;
  }
  EXPECT_TRUE(fs::is_directory(GetTempSubDir("a/b")));
  EXPECT_TRUE(fs::is_directory(temp / "a" / "b"));

  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  // The link's target is private, so that case fails only because the level is a link.
  fs::permissions(outside, fs::perms::owner_all);
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> spoil;  // made to the "Download" level
    bool needsRoot;
  };
  const std::vector<Case> cases = {
      {"open to all", [](const fs::path& p) { fs::create_directories(p); fs::permissions(p, fs::perms::all); }, false},
      {"open to the group", [](const fs::path& p) {
         fs::create_directories(p);
         fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
       }, false},
      {"a link to a private folder", [&](const fs::path& p) { fs::create_directory_symlink(outside, p); }, false},
      {"another user's", [](const fs::path& p) {
         fs::create_directories(p);
         fs::permissions(p, fs::perms::owner_all);
         // 65534 is used as a uid and gid other than the test's own; chown to it works only as
         // root, hence needsRoot.
         ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
       }, true},
  };
  for (const Case& c : cases) {
    if (c.needsRoot && geteuid() != 0) continue;  // only root gives a folder away
    const fs::path download = temp / "Download";
    // Each case starts from a missing "Download" level, so one spoilt state does not carry into
    // the next.
    fs::remove_all(download);
    c.spoil(download);
    try {
      GetTempSubDir("Download/inner");
      ADD_FAILURE() << c.what << ": no error";
    } catch (const std::runtime_error& e) {
      // The message names the refused level, "Download", and not the "inner" folder that was asked
      // for.
      EXPECT_EQ(std::string(e.what()), "临时文件目录的属主或权限不对：" + download.string()) << c.what;
    }
    EXPECT_FALSE(fs::exists(download / "inner")) << c.what;
    // Checks that nothing was made through the link either.
    EXPECT_FALSE(fs::exists(outside / "inner")) << c.what;
  }
  // A level above spoilt the same way refuses every folder below it.
  fs::remove_all(temp / "Download");
  // The existing WyxTeam folder is refused while a level above it is open to all, and it is
  // accepted again once that level is set back to 0700.
  fs::permissions(temp, fs::perms::all);
  EXPECT_THROW(GetTempSubDir("WyxTeam"), std::runtime_error);
  fs::permissions(temp, fs::perms::owner_all);
  EXPECT_EQ(GetTempSubDir("WyxTeam"), dir);

  // No folder can be made there: the cache folder is a file.
  std::ofstream(root_ / "file") << "x";
  // A regular file as the cache folder makes creation fail, which gives a different message from
  // the ownership refusal.
  ASSERT_EQ(setenv("XDG_CACHE_HOME", (root_ / "file").c_str(), 1), 0);
  try {
    GetTempSubDir("WyxTeam");
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "构建临时文件目录失败");
  }
  if (given)
    setenv("XDG_CACHE_HOME", before.c_str(), 1);
  else
    unsetenv("XDG_CACHE_HOME");
}

TEST_F(TempTree, ClearDirectoryEmptiesTheFolderWithoutFollowingLinks) {
  fs::path target = root_ / "clear";
  fs::path outside = root_ / "outside";
  Write(outside / "keep.txt", "keep");
  Write(outside / "sub" / "keep2.txt", "keep");
  Write(target / "a.txt", "a");
  Write(target / "ro.txt", "read-only");
  // A read-only file and a read-only folder must still be removed.
  fs::permissions(target / "ro.txt", fs::perms::owner_read);
  Write(target / "sub" / "deep" / "b.txt", "b");
  Write(target / "rosub" / "c.txt", "c");
  fs::permissions(target / "rosub", fs::perms::owner_read | fs::perms::owner_exec);
  // Links must be removed as entries; the files they lead to must survive.
  fs::create_directory_symlink(outside, target / "link-to-dir");
  fs::create_symlink(outside / "keep.txt", target / "link-to-file");
  fs::create_symlink(root_ / "nowhere", target / "dangling");

  ClearDirectory(target.string());

  EXPECT_TRUE(fs::is_directory(target));
  // The streamed path is evaluated only when the check fails, that is when an entry is left.
  EXPECT_TRUE(fs::is_empty(target)) << fs::directory_iterator(target)->path();
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_TRUE(fs::exists(outside / "sub" / "keep2.txt"));

  // A missing folder, and a path that is a file, are both left alone without an error.
  ClearDirectory((root_ / "missing").string());  // nothing to do, no error
  ClearDirectory((outside / "keep.txt").string());
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
}

// A download still being written holds its file: the clearing leaves it whole and ends
// with the system's error, which the caller reports.
TEST_F(TempTree, ClearDirectoryLeavesAFileInUseAndRaises) {
  fs::path target = root_ / "busy";
  Write(target / "part", "half of a download");
  const int writer = open((target / "part").c_str(), O_RDONLY | O_CLOEXEC);
  // An exclusive lock held on the open descriptor stands in for a writer still at work; while it
  // is held, clearing must throw and leave the content intact.
  ASSERT_EQ(flock(writer, LOCK_EX | LOCK_NB), 0);
  EXPECT_THROW(ClearDirectory(target.string()), fs::filesystem_error);
  std::ifstream in(target / "part");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "half of a download");
  // Closing releases the lock, after which a second clear succeeds.
  close(writer);
  ClearDirectory(target.string());
  EXPECT_TRUE(fs::is_empty(target));
}

TEST_F(TempTree, FileSizesAreSixtyFourBit) {
  Write(root_ / "empty", "");
  Write(root_ / "five", "12345");
  std::ofstream(root_ / "big").close();
  // 5 << 30 is 5368709120 bytes, beyond a 32-bit size.
  fs::resize_file(root_ / "big", 5ull << 30);  // sparse: takes no space
  struct Case {
    fs::path file;
    int64_t size;
  };
  // A missing file gives -1 and a folder gives 0.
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
  // "stale" is set first to show that the output is overwritten; on failure it must become "".
  EXPECT_TRUE(GetFileVersion(win32::ExePath(), text));
  EXPECT_EQ(text, LUMORA_TEST_VERSION);

  Write(root_ / "text.txt", "not a program");
  // The system shell, a text file, a missing path and an empty path all yield no version.
  const std::string without[] = {"/bin/sh", (root_ / "text.txt").string(), (root_ / "missing").string(), ""};
  for (const std::string& f : without) {
    text = "stale";
    EXPECT_FALSE(GetFileVersion(f, text)) << f;
    EXPECT_EQ(text, "") << f;
  }
}

}  // namespace
