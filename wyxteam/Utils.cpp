#include "wyxteam/Utils.h"

#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "fmx/forms.h"
#include "fmx/graphics.h"
#include "version/winver.h"
#include "win32/windows.h"

#ifndef LUMORA_VERSION_MAJOR
#error "the build gives the project version (LUMORA_VERSION_MAJOR...)"
#endif

// The program's own version, read back by GetFileVersion from the executable file.
LUMORA_VERSION_RESOURCE(LUMORA_VERSION_MAJOR, LUMORA_VERSION_MINOR, LUMORA_VERSION_PATCH, LUMORA_VERSION_BUILD);

namespace fs = std::filesystem;

std::string ExtractAppDir(const std::string& ExePath) {
  std::string dir = ExePath;
  for (char& c : dir)
    if (c == '\\') c = '/';
  size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? std::string() : dir.substr(0, slash + 1);
  for (size_t at; (at = dir.find("/./")) != std::string::npos;) dir.erase(at, 2);
  return dir;
}

std::string GetAppDir() { return ExtractAppDir(win32::ExePath()); }

bool GetFileVersion(const std::string& FileName, std::string& Text) {
  Text.clear();
  std::u16string name = Utf8ToUtf16(FileName);
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeW(name.c_str(), &handle);
  if (size == 0) return false;
  std::vector<uint8_t> block(size);
  if (!GetFileVersionInfoW(name.c_str(), handle, size, block.data())) return false;
  LPVOID info = nullptr;
  UINT len = 0;
  if (!VerQueryValueW(block.data(), u"\\", &info, &len) || len < sizeof(VS_FIXEDFILEINFO)) return false;
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(info);
  char text[64];
  std::snprintf(text, sizeof text, "%d.%d.%d.%d", int(fixed->dwFileVersionMS >> 16), int(fixed->dwFileVersionMS & 0xFFFF),
                int(fixed->dwFileVersionLS >> 16), int(fixed->dwFileVersionLS & 0xFFFF));
  Text = text;
  return true;
}

std::string NewUniqueName(const std::string& Prefix, const std::string& Suffix) {
  uint8_t g[16];
  try {
    std::random_device rd;
    for (int i = 0; i < 16; i += 4) {
      uint32_t v = rd();
      for (int k = 0; k < 4; ++k) g[i + k] = uint8_t(v >> (8 * k));
    }
  } catch (const std::exception&) {
    throw std::runtime_error("无法生成 GUID");
  }
  g[6] = uint8_t((g[6] & 0x0F) | 0x40);  // version 4: random
  g[8] = uint8_t((g[8] & 0x3F) | 0x80);  // RFC 4122 variant
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", g[0], g[1],
                g[2], g[3], g[4], g[5], g[6], g[7], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
  return Prefix + text + Suffix;
}

std::string GetTempSubDir(const std::string& Name) {
  // The user's temp folder is "Lumora/Temp" in their cache folder. On Windows every user
  // has a temp folder of their own; a folder of the machine's shared one could be made
  // first by another user, who could then drop or swap what lands there.
  const std::string root = win32::CacheRoot();
  if (root.empty()) throw std::runtime_error("构建临时文件目录失败");
  std::string level;
  switch (win32::MakePrivateFolder(root, "Lumora/Temp/" + Name, &level)) {
    case win32::PrivateFolder::kReady: break;
    case win32::PrivateFolder::kCannotMake: throw std::runtime_error("构建临时文件目录失败");
    case win32::PrivateFolder::kNotPrivate: throw std::runtime_error("临时文件目录的属主或权限不对：" + level);
  }
  std::string dir = root + "/Lumora/Temp/" + Name;
  for (char& c : dir)
    if (c == '\\') c = '/';
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

void ClearDirectory(const std::string& Folder) {
  std::error_code ec;
  if (!fs::is_directory(Folder, ec)) return;
  // The entries are listed first, so deleting never races the listing.
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(Folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  for (const fs::directory_entry& e : entries) {
    fs::file_status st = e.symlink_status(ec);
    if (fs::is_directory(st)) {
      // Its entries can only go while the folder itself is writable.
      fs::permissions(e.path(), fs::perms::owner_write | fs::perms::owner_exec, fs::perm_options::add, ec);
      ClearDirectory(e.path().string());
      fs::remove(e.path(), ec);  // a folder that stays is left behind
    } else {
      // A read-only file goes too; a link is removed itself, its target untouched. A file
      // in use (a download still being written) stays and ends the clearing with the
      // system's error.
      if (fs::is_regular_file(st)) fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add, ec);
      if (!DeleteFileA(e.path().c_str())) {
        if (GetLastError() == ERROR_SHARING_VIOLATION)
          throw fs::filesystem_error("cannot delete a file in use", e.path(),
                                     std::make_error_code(std::errc::device_or_resource_busy));
        fs::remove(e.path());  // the system's own error, or nothing when it went meanwhile
      }
    }
  }
}

int64_t GetFileSize64(const std::string& FileName) {
  std::error_code ec;
  fs::file_status st = fs::status(FileName, ec);
  if (ec || !fs::exists(st)) return -1;
  if (fs::is_directory(st)) return 0;
  uintmax_t size = fs::file_size(FileName, ec);
  return ec ? -1 : int64_t(size);
}

void LoadFromResource(TBitmap* Bitmap, const std::string& ResName) {
  TResourceStream stream(ResName);
  Bitmap->LoadFromData(stream.Memory(), stream.Size());
}

void SetAppWindow(TForm* Form) { Form->SetShowInTaskbar(true); }
