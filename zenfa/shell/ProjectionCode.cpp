#include "zenfa/shell/ProjectionCode.h"

#include <chrono>
#include <cstdio>
#include <random>

#include "zenfa/display/screen/VideoScreen.h"
#include "zenfa/shell/NetStatus.h"
#include "zenfa/shell/ProjectionForm.h"
#include "zenfa/shell/ZenfaForm.h"
#include "win32/winsock2.h"

namespace {

// Masks of the two forms, indexed by the code's first digit. Fixed for good: codes shown
// by one version must read back in every other.
constexpr uint16_t kMasksA[9] = {0x0000, 0x5A3C, 0x2D96, 0x7E41, 0x13B8, 0x64E7, 0x390F, 0x4CD2, 0x0A75};
constexpr uint32_t kMasksB[15] = {0x6B2F91C4u, 0x1D84E73Au, 0x52C90B6Eu, 0x3FA1D258u, 0x74E63C0Bu,
                                  0x0897A5F3u, 0x4B5D1E86u, 0x21F0C97Du, 0x6E3A84B1u, 0x17C65D29u,
                                  0x5C0B2FE4u, 0x398E71A6u, 0x63D4B80Fu, 0x0E7F4A93u, 0x45A21C6Du};

// The address value of a dotted text in host order; the parser's no-address value (all
// ones) for an empty text or one that does not parse.
uint32_t AddressValue(const std::string& text) { return ntohl(inet_addr(text.c_str())); }

bool IsFormA(const std::string& address) { return address.size() >= 9 && address.compare(0, 8, "192.168.") == 0; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The run-time library's random generator, seeded once from the high-resolution clock.
std::mt19937& Generator() {
  static std::mt19937 generator(
      uint32_t(std::chrono::high_resolution_clock::now().time_since_epoch().count()));
  return generator;
}

uint32_t Random(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(Generator()); }

// The address picked in the network-check dialog; UI thread only.
std::string AdapterChoice;

}  // namespace

std::string MakeProjectionCode(const std::string& address, uint32_t r) {
  const uint32_t a = AddressValue(address);
  char code[16];
  if (IsFormA(address)) {
    r = 1 + (r - 1) % 8;
    unsigned v = kMasksA[r] ^ (a & 0xFFFFu);
    std::snprintf(code, sizeof code, "%u%05u", r, v);
  } else {
    r %= 15;
    std::snprintf(code, sizeof code, "%1X%08X", r, unsigned(kMasksB[r] ^ a));
  }
  return code;
}

std::optional<uint32_t> ProjectionCodeAddress(const std::string& code) {
  if (code.size() == 6) {
    uint32_t v = 0;
    for (char c : code) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + uint32_t(c - '0');
    }
    const uint32_t r = uint32_t(code[0] - '0');
    v -= r * 100000;
    if (r < 1 || r > 8 || v > 0xFFFF) return std::nullopt;
    return (192u << 24) | (168u << 16) | (v ^ kMasksA[r]);
  }
  if (code.size() == 9) {
    uint32_t v = 0;
    for (size_t i = 1; i < 9; ++i) {
      int d = HexDigit(code[i]);
      if (d < 0) return std::nullopt;
      v = (v << 4) | uint32_t(d);
    }
    int r = HexDigit(code[0]);
    if (r < 0 || r > 14) return std::nullopt;
    return v ^ kMasksB[r];
  }
  return std::nullopt;
}

std::string TZenfaForm::GetProjectionCode() {
  std::string address = !AdapterChoice.empty() ? AdapterChoice : std::string(GetLanIPv4().IpAddress.String);
  return MakeProjectionCode(address, IsFormA(address) ? Random(8) + 1 : Random(15));
}

IP_ADDR_STRING TZenfaForm::GetLanIPv4() {
  IP_ADDR_STRING record{};
  ForEachQualifyingAdapter([&](const IP_ADAPTER_INFO& adapter) {
    record = adapter.IpAddressList;
    record.Next = nullptr;
    return false;
  });
  return record;
}

bool TZenfaForm::IsPhysicalAdapter(const std::string& adapterName) {
  return ::IsPhysicalAdapter(Utf8ToUtf16(adapterName));
}

void TZenfaForm::ApplyAdapterChoice(const std::string& address) {
  AdapterChoice = address;
  std::string code = GetProjectionCode();
  ProjectionCode.Set(code);
  if (ProjectionForm) ProjectionForm->SetProjectionCode(code);
}
