#include <cstdlib>
#include <string>

#include "zenfa/datadir/DataDir.h"
#include "zenfa/streaming/streaming_test_util.h"

namespace {
// Test cases run as parallel processes: each gets a data folder of its own (inside the
// one scripts/test gives the run), so no test reads or clears another's log.
[[maybe_unused]] const bool privateDataFolder = [] {
  const char* root = std::getenv("PROGRAMDATA");
  std::string base = root && *root ? root : "/tmp";
  std::string dir = base + "/streaming.XXXXXX";
  if (mkdtemp(dir.data())) setenv("PROGRAMDATA", dir.c_str(), 1);
  return true;
}();
}  // namespace

std::string streaming_test::LogPath(const std::string& name) { return GetLogPath(name); }
