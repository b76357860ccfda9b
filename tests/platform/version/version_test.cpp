// Version resources of ELF files: our own module's, none in other files, and damaged
// files that must read as files without a version.
#include "version/winver.h"

#include <gtest/gtest.h>

#include <elf.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

LUMORA_VERSION_RESOURCE(1, 2, 3, 4);

namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes. A file that cannot be opened gives an empty vector.
std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// The fixed file version of a file, or "none".
std::string Version(const std::string& path) {
  std::u16string name = Utf8ToUtf16(path);
  // Starts at a non-zero value so the check below proves that the size call writes zero into it.
  DWORD handle = 77;
  DWORD size = GetFileVersionInfoSizeW(name.c_str(), &handle);
  EXPECT_EQ(handle, 0u);
  // A size of zero means the file has no version resource or could not be read; the test tells
  // these apart through GetLastError.
  if (size == 0) return "none";
  std::vector<uint8_t> block(size);
  if (!GetFileVersionInfoW(name.c_str(), 0, size, block.data())) return "no block";
  LPVOID info = nullptr;
  UINT len = 0;
  if (!VerQueryValueW(block.data(), u"\\", &info, &len)) return "no root";
  EXPECT_EQ(len, sizeof(VS_FIXEDFILEINFO));
  auto* v = static_cast<VS_FIXEDFILEINFO*>(info);
  EXPECT_EQ(v->dwSignature, VS_FFI_SIGNATURE);
  // Each 32-bit half holds two 16-bit parts, high part first: dwFileVersionMS 0x00010002 and
  // dwFileVersionLS 0x00030004 give 1.2.3.4.
  return std::to_string(v->dwFileVersionMS >> 16) + "." + std::to_string(v->dwFileVersionMS & 0xFFFF) + "." +
         std::to_string(v->dwFileVersionLS >> 16) + "." + std::to_string(v->dwFileVersionLS & 0xFFFF);
}

TEST(Version, OurModuleCarriesTheVersionItWasBuiltWith) {
  EXPECT_EQ(Version(win32::ExePath()), "1.2.3.4");
  EXPECT_EQ(Version("/bin/sh"), "none");
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
  EXPECT_EQ(Version("/no/such/file"), "none");
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  std::vector<uint8_t> block(GetFileVersionInfoSizeW(Utf8ToUtf16(win32::ExePath()).c_str(), nullptr));
  LPVOID info = nullptr;
  UINT len = 0;
  // The block has no string table under this language and code page, so the query for its
  // FileVersion string fails.
  EXPECT_FALSE(VerQueryValueW(block.data(), u"\\StringFileInfo\\080404b0\\FileVersion", &info, &len));
}

TEST(Version, DamagedFilesReadAsFilesWithoutAVersion) {
  const std::vector<uint8_t> exe = ReadAll(win32::ExePath());
  // The file must hold a whole header before it is copied out, because the cases below damage
  // fields at the offsets it gives.
  ASSERT_GT(exe.size(), sizeof(Elf64_Ehdr));
  Elf64_Ehdr eh;
  std::memcpy(&eh, exe.data(), sizeof eh);

  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
  };
  const Case cases[] = {
      {"cut inside the header", [](auto& b) { b.resize(40); }},
      {"cut before the section table", [&](auto& b) { b.resize(eh.e_shoff + 10); }},
      {"section table far past the end", [](auto& b) {
         // Adding a table size to an offset this close to the top of 64 bits wraps around, and the
         // file must still read as having no version.
         uint64_t off = ~0ull - 8;
         std::memcpy(b.data() + offsetof(Elf64_Ehdr, e_shoff), &off, 8);
       }},
      {"name table index out of range", [&](auto& b) {
         uint16_t idx = eh.e_shnum;
         std::memcpy(b.data() + offsetof(Elf64_Ehdr, e_shstrndx), &idx, 2);
       }},
      {"name table past the end", [&](auto& b) {
         // Byte position of the sh_offset field in the section header of the name string table.
         size_t at = eh.e_shoff + size_t(eh.e_shstrndx) * sizeof(Elf64_Shdr) + offsetof(Elf64_Shdr, sh_offset);
         uint64_t off = ~0ull - 2;
         std::memcpy(b.data() + at, &off, 8);
       }},
      {"every section past the end", [&](auto& b) {
         for (size_t i = 0; i < eh.e_shnum; ++i) {
           size_t at = eh.e_shoff + i * sizeof(Elf64_Shdr);
           // The name table is left intact, so section names still resolve and only the other
           // sections point out of the file.
           if (i == eh.e_shstrndx) continue;
           uint64_t off = ~0ull - 100, size = 1ull << 40;
           std::memcpy(b.data() + at + offsetof(Elf64_Shdr, sh_offset), &off, 8);
           std::memcpy(b.data() + at + offsetof(Elf64_Shdr, sh_size), &size, 8);
         }
       }},
      {"32-bit class", [](auto& b) { b[EI_CLASS] = ELFCLASS32; }},
  };
  // The process id in the name keeps concurrent runs from writing to the same file.
  std::string path = std::string(LUMORA_BINARY_DIR) + "/version-test-" + std::to_string(getpid());
  for (const Case& c : cases) {
    std::vector<uint8_t> b = exe;
    c.damage(b);
    // The truncating rewrite keeps bytes from a longer earlier case from remaining past the
    // damaged copy.
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(b.data()), b.size());
    EXPECT_EQ(Version(path), "none") << c.name;
  }
  fs::remove(path);
}

}  // namespace
