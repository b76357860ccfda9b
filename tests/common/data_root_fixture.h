// A fixture for tests of where data folders land: a fresh folder under the build folder
// (removed afterwards), environment variables set or unset, and paths of a given length.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

class DataRootFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = std::string(LUMORA_BINARY_DIR) + "/data-root-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  // Sets the variable, or removes it for nullopt.
  static void Env(const char* name, const std::optional<std::string>& value) {
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  // A folder under root_ whose path is exactly `length` characters long.
  std::string PathOfLength(size_t length) {
    std::string p = root_ + "/";
    while (p.size() + 101 < length) p += std::string(100, 'a') + "/";
    p += std::string(length - p.size(), 'b');
    std::filesystem::create_directories(p);
    return p;
  }
  std::string root_;
};
