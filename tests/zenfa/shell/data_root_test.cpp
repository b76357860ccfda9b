// Both programs' data folders and Zenfa's crash log stand under one root for every
// environment; only the length rule of PROGRAMDATA differs between the programs (Zenfa
// takes 1 to 259 characters, WyxTeam any non-empty value).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "common/data_root_fixture.h"
#include "common/uDataDir.h"
#include "zenfa/datadir/DataDir.h"
#include "zenfa/shell/CrashLog.h"

namespace {

namespace fs = std::filesystem;

class DataRoot : public DataRootFixture {
 protected:
  void SetUp() override {
    DataRootFixture::SetUp();
    before_ = fs::current_path();
    // A root without HOME lies under the current folder: keep it in the test's own.
    fs::current_path(root_);
  }
  void TearDown() override {
    fs::current_path(before_);
    DataRootFixture::TearDown();
  }
  fs::path before_;
};

TEST_F(DataRoot, BothProgramsAndTheCrashLogAgreeOnTheRootOfEveryEnvironment) {
  const std::string fits = PathOfLength(259), tooLong = PathOfLength(260);
  struct Case {
    const char* name;
    std::optional<std::string> programData, xdg, home;
    std::string teamRoot, zenfaRoot;
    bool crashLogged;  // the crash log's path fits in its 260 bytes
  };
  const Case cases[] = {
      {"program data", root_ + "/pd", root_ + "/x", root_ + "/h", root_ + "/pd", root_ + "/pd", true},
      {"program data with backslashes", root_ + "\\pd\\", {}, {}, root_ + "/pd", root_ + "/pd", true},
      {"empty program data, absolute xdg data home", std::string(), root_ + "/x", root_ + "/h", root_ + "/x",
       root_ + "/x", true},
      {"absolute xdg data home", {}, root_ + "/x", root_ + "/h", root_ + "/x", root_ + "/x", true},
      {"relative xdg data home", {}, std::string("rel/data"), root_ + "/h", root_ + "/h/.local/share",
       root_ + "/h/.local/share", true},
      {"neither", {}, {}, root_ + "/h", root_ + "/h/.local/share", root_ + "/h/.local/share", true},
      {"home unset", {}, {}, {}, "./.local/share", "./.local/share", true},
      {"program data of 259 characters", fits, root_ + "/x", root_ + "/h", fits, fits, false},
      {"program data of 260 characters", tooLong, root_ + "/x", root_ + "/h", tooLong, root_ + "/x", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    Env("PROGRAMDATA", c.programData);
    Env("XDG_DATA_HOME", c.xdg);
    Env("HOME", c.home);
    EXPECT_EQ(GetDataDir("Lumora\\Team"), c.teamRoot + "/Lumora/Team") << c.name;
    // A relative path of its own per case: Zenfa creates a path's levels only once.
    const std::string rel = "Lumora/Case" + std::to_string(n++);
    EXPECT_EQ(MakeDataDir(rel), c.zenfaRoot + "/" + rel) << c.name;
    EXPECT_TRUE(fs::is_directory(c.zenfaRoot + "/" + rel)) << c.name;

    const std::string crashLog = c.zenfaRoot + "/Lumora/Zenfa/zenfa_crash.txt";
    WriteCrashLine("test", 1, 0);
    EXPECT_EQ(fs::exists(crashLog), c.crashLogged) << c.name;
    std::error_code ec;
    fs::remove(crashLog, ec);
  }
  EXPECT_FALSE(fs::exists(root_ + "/rel")) << "a relative xdg data home is never used";
}

}  // namespace
