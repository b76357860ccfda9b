#include "zenfa/shell/DataDir.h"
#include "zenfa/streaming/streaming_test_util.h"

std::string streaming_test::LogPath(const std::string& name) { return GetLogPath(name); }
