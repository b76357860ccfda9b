// Version resources read from ELF files: the section LUMORA_VERSION_SECTION of a 64-bit
// little-endian ELF file. Every offset and size read from the file is checked against
// the file's size before it is used, so a truncated or damaged file is simply a file
// without a version.
#include "version/winver.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr size_t kMaxVersionBlock = 4096;

bool ReadAt(std::ifstream& f, uint64_t fileSize, uint64_t offset, void* out, uint64_t bytes) {
  if (offset > fileSize || bytes > fileSize - offset) return false;
  f.seekg(std::streamoff(offset));
  f.read(static_cast<char*>(out), std::streamsize(bytes));
  return bool(f);
}

// The version block of the file, empty when there is none; sets the last error.
std::vector<uint8_t> ReadVersionBlock(LPCWSTR fileName) {
  if (!fileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return {};
  }
  std::ifstream f(Utf16ToUtf8(std::u16string_view(fileName, WcsLen(fileName))), std::ios::binary);
  if (!f) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return {};
  }
  f.seekg(0, std::ios::end);
  uint64_t size = uint64_t(f.tellg());
  SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);

  Elf64_Ehdr eh;
  if (!ReadAt(f, size, 0, &eh, sizeof eh)) return {};
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 ||
      eh.e_shstrndx >= eh.e_shnum)
    return {};
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  if (!ReadAt(f, size, eh.e_shoff, sections.data(), uint64_t(eh.e_shnum) * sizeof(Elf64_Shdr))) return {};

  const Elf64_Shdr& strtab = sections[eh.e_shstrndx];
  static const char kName[] = LUMORA_VERSION_SECTION;
  for (const Elf64_Shdr& s : sections) {
    if (s.sh_type == SHT_NOBITS || s.sh_name >= strtab.sh_size) continue;
    if (strtab.sh_size - s.sh_name < sizeof kName) continue;
    char name[sizeof kName];
    if (!ReadAt(f, size, strtab.sh_offset + s.sh_name, name, sizeof name)) continue;
    if (std::memcmp(name, kName, sizeof kName) != 0) continue;
    if (s.sh_size < sizeof(VS_FIXEDFILEINFO) || s.sh_size > kMaxVersionBlock) return {};
    std::vector<uint8_t> block(s.sh_size);
    if (!ReadAt(f, size, s.sh_offset, block.data(), s.sh_size)) return {};
    DWORD signature;
    std::memcpy(&signature, block.data(), sizeof signature);
    if (signature != VS_FFI_SIGNATURE) return {};
    SetLastError(ERROR_SUCCESS);
    return block;
  }
  return {};
}

}  // namespace

DWORD GetFileVersionInfoSizeW(LPCWSTR fileName, DWORD* handle) {
  if (handle) *handle = 0;
  return DWORD(ReadVersionBlock(fileName).size());
}

BOOL GetFileVersionInfoW(LPCWSTR fileName, DWORD handle, DWORD len, LPVOID data) {
  (void)handle;
  std::vector<uint8_t> block = ReadVersionBlock(fileName);
  if (block.empty()) return FALSE;
  if (!data || len == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(data, block.data(), len < block.size() ? len : block.size());
  return TRUE;
}

BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, UINT* len) {
  if (!block || !subBlock || !buffer || !len) return FALSE;
  std::u16string_view sub(subBlock, WcsLen(subBlock));
  if (sub != u"\\") {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return FALSE;
  }
  *buffer = const_cast<LPVOID>(block);
  *len = sizeof(VS_FIXEDFILEINFO);
  return TRUE;
}
