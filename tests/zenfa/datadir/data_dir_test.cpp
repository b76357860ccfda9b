// Zenfa's data folder: which root wins (the length rule of PROGRAMDATA), the creation
// cache, the buffer form, log paths and the start-up clean-up.
#include "zenfa/datadir/DataDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "common/data_root_fixture.h"

namespace {

namespace fs = std::filesystem;

// Every test starts with PROGRAMDATA set to an existing "pd" folder under the fixture's root, so
// folders land under root_ + "/pd" unless a case sets the variables otherwise.
class ZenfaDataDir : public DataRootFixture {
 protected:
  void SetUp() override {
    DataRootFixture::SetUp();
    Env("PROGRAMDATA", root_ + "/pd");
    fs::create_directories(root_ + "/pd");
  }
};

// Each case sets all three variables, so no case inherits the one before. A 259-character
// PROGRAMDATA is still used, while a 260-character one falls back to XDG_DATA_HOME, just as an
// empty or unset one does. A relative XDG_DATA_HOME is passed over for HOME + "/.local/share".
TEST_F(ZenfaDataDir, ProgramDataOfOneTo259CharactersElseXdgDataHomeElseHome) {
  const std::string fits = PathOfLength(259), tooLong = PathOfLength(260);
  struct Case {
    const char* name;
    std::optional<std::string> programData, xdg, home;
    std::string expectedBase;
  };
  const Case cases[] = {
      {"program data", root_ + "/pd", root_ + "/x", root_ + "/h", root_ + "/pd"},
      {"259 characters", fits, root_ + "/x", root_ + "/h", fits},
      {"260 characters", tooLong, root_ + "/x", root_ + "/h", root_ + "/x"},
      {"empty", std::string(), root_ + "/x", root_ + "/h", root_ + "/x"},
      {"unset", std::nullopt, root_ + "/x", root_ + "/h", root_ + "/x"},
      {"unset, no xdg data home", std::nullopt, std::nullopt, root_ + "/h", root_ + "/h/.local/share"},
      {"relative xdg data home", std::nullopt, std::string("rel"), root_ + "/h", root_ + "/h/.local/share"},
      {"backslashes and a trailing separator", root_ + "\\pd\\", std::nullopt, std::nullopt, root_ + "/pd"},
  };
  int n = 0;
  for (const Case& c : cases) {
    Env("PROGRAMDATA", c.programData);
    Env("XDG_DATA_HOME", c.xdg);
    Env("HOME", c.home);
    // A relative path of its own per case: the creation cache is keyed by its text.
    std::string rel = "Lumora\\Case" + std::to_string(n++) + "/Sub";
    // n was already incremented on the line above, hence n - 1. For the first case,
    // "Lumora\Case0/Sub" is expected as base + "/Lumora/Case0/Sub", with backslashes turned into
    // forward slashes.
    std::string expected = c.expectedBase + "/" + "Lumora/Case" + std::to_string(n - 1) + "/Sub";
    EXPECT_EQ(MakeDataDir(rel), expected) << c.name;
    EXPECT_TRUE(fs::is_directory(expected)) << c.name;
  }
}

TEST_F(ZenfaDataDir, LevelsAreCreatedOnlyOnTheFirstRequestOfARelativePath) {
  std::string dir = MakeDataDir("Lumora\\Cache");
  EXPECT_EQ(dir, root_ + "/pd/Lumora/Cache");
  ASSERT_TRUE(fs::is_directory(dir));
  // Only the empty leaf folder is removed; "Lumora" stays.
  fs::remove(dir);
  // The cached entry gives back the same path without creating the folder again.
  EXPECT_EQ(MakeDataDir("Lumora\\Cache"), dir);
  EXPECT_FALSE(fs::exists(dir)) << "the second request creates nothing";
  // Another text for the same folder is another entry of the cache.
  EXPECT_EQ(MakeDataDir("Lumora/Cache"), dir);
  EXPECT_TRUE(fs::is_directory(dir));

  // A creation that fails is not tried again in this process.
  std::ofstream(root_ + "/pd/Blocked") << "a file where a folder should go";
  // A file named "Blocked" makes the creation fail, yet the joined path is still returned.
  EXPECT_EQ(MakeDataDir("Blocked\\Inner"), root_ + "/pd/Blocked/Inner");
  fs::remove(root_ + "/pd/Blocked");
  // With the file gone, this request would succeed if it were tried again, so the missing folder
  // shows that the failure is cached.
  MakeDataDir("Blocked\\Inner");
  EXPECT_FALSE(fs::exists(root_ + "/pd/Blocked"));
}

TEST_F(ZenfaDataDir, BufferFormCutsAndAlwaysTerminates) {
  const std::string full = root_ + "/pd/Lumora/Buffer";
  char buf[512];
  std::memset(buf, 'z', sizeof buf);
  MakeDataDir("Lumora\\Buffer", buf, 0);
  EXPECT_EQ(buf[0], 'z') << "size 0 writes nothing";
  MakeDataDir("Lumora\\Buffer", nullptr, 10);  // no buffer: nothing, no crash
  // Size 1 has room only for the terminator.
  MakeDataDir("Lumora\\Buffer", buf, 1);
  EXPECT_STREQ(buf, "");
  std::memset(buf, 'z', sizeof buf);
  // Size 6 holds the first 5 characters and a terminator at buf[5], leaving buf[6] as it was.
  MakeDataDir("Lumora\\Buffer", buf, 6);
  EXPECT_EQ(std::string(buf), full.substr(0, 5));
  EXPECT_EQ(buf[6], 'z') << "nothing past the given size";
  MakeDataDir("Lumora\\Buffer", buf, sizeof buf);
  EXPECT_EQ(std::string(buf), full);
}

TEST_F(ZenfaDataDir, FirstStartCreatesTheFolderAndCleanUpDeletesOnlyLogs) {
  EXPECT_FALSE(fs::exists(root_ + "/pd/Lumora"));
  // The first call creates Lumora/Zenfa.
  DeleteOldLogs();
  const std::string dir = root_ + "/pd/Lumora/Zenfa";
  ASSERT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(GetLogPath("RtspServer.log"), dir + "/RtspServer.log");

  for (const char* f : {"RtspServer.log", "Castiva.log", "OLD.LOG", "eld_dump.bin", "zenfa_crash.txt", "notes.logs",
                        "log"}) {
    std::ofstream(dir + "/" + f) << "x";
  }
  fs::create_directory(dir + "/folder.log");
  fs::create_symlink(dir + "/zenfa_crash.txt", dir + "/link.log");
  // Names ending in ".log" in any case are removed, and so is "eld_dump.bin". A directory named
  // "folder.log", "notes.logs" and a bare "log" are kept.
  DeleteOldLogs();
  for (const char* gone : {"RtspServer.log", "Castiva.log", "OLD.LOG", "eld_dump.bin", "link.log"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/" + gone))) << gone;
  for (const char* kept : {"zenfa_crash.txt", "notes.logs", "log", "folder.log"})
    EXPECT_TRUE(fs::exists(dir + "/" + kept)) << kept;
}

}  // namespace
