// The data folder: which root wins, how the relative path is joined, and that every
// level is created.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "common/data_root_fixture.h"
#include "common/uDataDir.h"

namespace {

namespace fs = std::filesystem;

using DataDir = DataRootFixture;

// GetDataDir takes PROGRAMDATA, then XDG_DATA_HOME, then HOME with .local/share. It joins the
// relative path with backslashes turned into slashes and empty pieces dropped, and creates each
// level.
TEST_F(DataDir, RootIsProgramDataThenXdgDataHomeThenHome) {
  // This plain file makes the last case fail to create its folder, yet GetDataDir still returns
  // the joined path.
  std::ofstream(root_ + "/file") << "x";
  struct Case {
    const char* name;
    std::optional<std::string> programData, xdg, home;
    std::string rel, expected;
    bool created;
  };
  // An empty PROGRAMDATA counts as unset and falls through to XDG_DATA_HOME. A trailing slash on
  // the root is not doubled.
  const Case cases[] = {
      {"program data", root_ + "/pd", root_ + "/x1", root_ + "/h1", "Lumora\\Team", root_ + "/pd/Lumora/Team", true},
      {"doubled and trailing separators", root_ + "/pd", {}, {}, "Lumora//Team/", root_ + "/pd/Lumora/Team", true},
      {"mixed separators", root_ + "/pd", {}, {}, "\\Lumora/\\Zenfa\\", root_ + "/pd/Lumora/Zenfa", true},
      {"root with a trailing separator", root_ + "/pd/", {}, {}, "Lumora/Team", root_ + "/pd/Lumora/Team", true},
      {"empty program data", std::string(), root_ + "/x2", {}, "Lumora\\Team", root_ + "/x2/Lumora/Team", true},
      {"xdg data home", {}, root_ + "/x3", root_ + "/h3", "Lumora\\Team", root_ + "/x3/Lumora/Team", true},
      {"home", {}, {}, root_ + "/h4", "Lumora\\Team", root_ + "/h4/.local/share/Lumora/Team", true},
      {"empty relative path", root_ + "/pd", {}, {}, "", root_ + "/pd", true},
      {"a level that cannot be made", root_ + "/file", {}, {}, "Lumora\\Team", root_ + "/file/Lumora/Team", false},
  };
  for (const Case& c : cases) {
    // Each case sets or unsets all three variables, so none carries over from the case before.
    Env("PROGRAMDATA", c.programData);
    Env("XDG_DATA_HOME", c.xdg);
    Env("HOME", c.home);
    EXPECT_EQ(GetDataDir(c.rel), c.expected) << c.name;
    EXPECT_EQ(fs::is_directory(c.expected), c.created) << c.name;
  }
}

}  // namespace
