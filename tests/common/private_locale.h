// A C-library locale compiled with localedef (from the sources of Debian's locales package)
// into a folder of the build tree, for tests that run code under a language other than
// English without installing anything system-wide: LOCPATH names the folder, LC_ALL the
// locale.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace private_locale {

// The German locale ("Di Dez", a decimal comma) as "de_DE.UTF-8"; its folder (to be
// LOCPATH), or empty when it cannot be made. Made once per build folder, under a temporary
// name first, so parallel tests never load half a locale.
inline std::string GermanLocaleFolder() {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(LUMORA_BINARY_DIR) / "fixtures" / "locales";
  const fs::path done = dir / "de_DE.UTF-8";
  if (fs::exists(done / "LC_NUMERIC")) return dir.string();
  fs::create_directories(dir);
  const fs::path part = dir / ("part-" + std::to_string(::getpid()));
  fs::remove_all(part);
  const std::string command = "localedef -i de_DE -f UTF-8 '" + part.string() + "' 2>/dev/null";
  const int status = std::system(command.c_str());
  // localedef answers 1 for warnings with the locale written.
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) > 1 || !fs::exists(part / "LC_NUMERIC")) {
    fs::remove_all(part);
    return "";
  }
  std::error_code error;
  fs::rename(part, done, error);
  if (error) fs::remove_all(part);  // another test was first
  return fs::exists(done / "LC_NUMERIC") ? dir.string() : "";
}

}  // namespace private_locale
