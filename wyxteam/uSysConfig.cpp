/*
 * Reads and writes the room and group settings as attributes of a single XML root element, and
 * finds this machine's IPv4 address for the config's LocalIp. Both constructors take the local
 * address first; the file constructor then fills each field, and an absent or unparsable number
 * falls back to 0, or to 1235 for the port. A file that fails to load, or has no root element,
 * throws runtime_error, as does a failed save.
 */
#include "wyxteam/uSysConfig.h"

#include <pugixml.hpp>

#include <charconv>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "common/uDataDir.h"
#include "net/iphlpapi.h"

// Empty until assigned; the code that uses it checks it for null first.
std::unique_ptr<TSysConfig> SysConfig;

namespace {

constexpr uint16_t kDefaultRoomPort = 1235;

template <class T>
bool ParseDigits(const std::string& Text, T& Value) {
  // Rejects empty text and any leading sign or space, so "+5" and " 5" fail here. Value is left
  // untouched on any failure.
  if (Text.empty() || Text[0] < '0' || Text[0] > '9') return false;
  T v = 0;
  auto [end, ec] = std::from_chars(Text.data(), Text.data() + Text.size(), v);
  // The whole text must be digits ("12a" fails), and out-of-range values fail through from_chars'
  // error code.
  if (ec != std::errc() || end != Text.data() + Text.size()) return false;
  Value = v;
  return true;
}

// A signed 32-bit decimal with an optional sign.
bool ParseInt32(const std::string& Text, int32_t& Value) {
  // The sign is stripped before the digits are parsed, so "--5" fails in ParseDigits.
  // "-2147483648" yields magnitude 2147483648, which is allowed only when negative and becomes
  // INT32_MIN.
  size_t start = !Text.empty() && (Text[0] == '-' || Text[0] == '+') ? 1 : 0;
  uint32_t magnitude = 0;
  if (!ParseDigits(Text.substr(start), magnitude)) return false;
  bool negative = start == 1 && Text[0] == '-';
  if (magnitude > (negative ? 2147483648u : 2147483647u)) return false;
  Value = negative ? int32_t(-int64_t(magnitude)) : int32_t(magnitude);
  return true;
}

// A dotted IPv4 text as a 32-bit value; all bits set (as for 255.255.255.255) when the
// text is not one, which the adapter rule treats like a broadcast gateway.
uint32_t Ipv4Value(const char* text) {
  constexpr uint32_t kNone = 0xFFFFFFFFu;
  uint32_t value = 0;
  const char* p = text;
  for (int part = 0; part < 4; ++part) {
    if (part > 0 && *p++ != '.') return kNone;
    uint32_t octet = 0;
    auto [end, ec] = std::from_chars(p, p + strnlen(p, 4), octet);
    if (ec != std::errc() || end == p || octet > 255) return kNone;
    value = value << 8 | octet;
    p = end;
  }
  // Text after the fourth octet makes the whole text invalid.
  return *p == '\0' ? value : kNone;
}

uint64_t UInt64Or0(const pugi::xml_attribute& a) {
  uint64_t v = 0;
  return ParseUInt64(a.value(), v) ? v : 0;
}

}  // namespace

bool ParseUInt64(const std::string& Text, uint64_t& Value) { return ParseDigits(Text, Value); }
bool ParseUInt32(const std::string& Text, uint32_t& Value) { return ParseDigits(Text, Value); }

TSysConfig::TSysConfig() : LocalIp(GetLocalIp()) {}

TSysConfig::TSysConfig(const std::string& FileName) : TSysConfig() {
  pugi::xml_document doc;
  pugi::xml_parse_result r = doc.load_file(FileName.c_str());
  if (!r) throw std::runtime_error("无法读取配置文件 " + FileName + ": " + r.description());
  pugi::xml_node root = doc.document_element();
  if (!root) throw std::runtime_error("配置文件没有根元素 " + FileName);
  // An absent attribute reads as an empty text, which gives each field its default.
  FSchoolTitle = root.attribute("title").value();
  FHost = root.attribute("host").value();
  FSchoolId = UInt64Or0(root.attribute("school"));
  FRoomId = UInt64Or0(root.attribute("roomId"));
  FRoomIp = root.attribute("roomIp").value();
  int32_t port = 0;
  // An absent or non-numeric roomPort falls back to 1235.
  FRoomPort = ParseInt32(root.attribute("roomPort").value(), port) ? uint16_t(uint32_t(port)) : kDefaultRoomPort;
  FTeamId = UInt64Or0(root.attribute("teamId"));
  uint32_t num = 0;
  FTeamNum = ParseUInt32(root.attribute("teamNum").value(), num) ? num : 0;
  pugi::xml_attribute shadow = root.attribute("shadow");
  // True when the attribute is absent or exactly "true"; any other text gives false.
  Shadow = !shadow || std::string(shadow.value()) == "true";
}

void TSysConfig::Save(const std::string& FileName) const {
  pugi::xml_document doc;
  pugi::xml_node decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  pugi::xml_node root = doc.append_child("wyxTeam");
  root.append_attribute("title") = FSchoolTitle.c_str();
  root.append_attribute("host") = FHost.c_str();
  root.append_attribute("school") = std::to_string(FSchoolId).c_str();
  root.append_attribute("roomId") = std::to_string(FRoomId).c_str();
  root.append_attribute("roomIp") = FRoomIp.c_str();
  root.append_attribute("teamId") = std::to_string(FTeamId).c_str();
  root.append_attribute("teamNum") = std::to_string(FTeamNum).c_str();
  if (!doc.save_file(FileName.c_str(), "  ", pugi::format_default, pugi::encoding_utf8))
    throw std::runtime_error("无法保存配置文件 " + FileName);
}

std::string SysConfigPath() { return GetDataDir("Lumora/Team") + "/Sys.bin"; }

std::string GetLocalIp() {
  std::string result = "0.0.0.0";
  // One adapter record first; the system names the size it needs when that is too small.
  std::vector<uint8_t> buffer(sizeof(IP_ADAPTER_INFO));
  ULONG size = ULONG(buffer.size());
  DWORD rc = GetAdaptersInfo(reinterpret_cast<PIP_ADAPTER_INFO>(buffer.data()), &size);
  // On overflow, the first call has written the needed size into size, so the second call gets a
  // large enough buffer.
  if (rc == ERROR_BUFFER_OVERFLOW) {
    buffer.assign(size, 0);
    rc = GetAdaptersInfo(reinterpret_cast<PIP_ADAPTER_INFO>(buffer.data()), &size);
  }
  if (rc != 0) return result;
  for (auto* a = reinterpret_cast<PIP_ADAPTER_INFO>(buffer.data()); a && result == "0.0.0.0"; a = a->Next) {
    // Only Ethernet and Wi-Fi adapters are considered.
    if (a->Type != MIB_IF_TYPE_ETHERNET && a->Type != IF_TYPE_IEEE80211) continue;
    uint32_t gateway = Ipv4Value(a->GatewayList.IpAddress.String);
    // Adapters with no gateway, or with an unreadable one, are skipped.
    if (gateway == 0 || gateway == 0xFFFFFFFFu) continue;
    for (PIP_ADDR_STRING ip = &a->IpAddressList; ip; ip = ip->Next) {
      std::string text(ip->IpAddress.String, strnlen(ip->IpAddress.String, sizeof ip->IpAddress.String));
      result = text;
      if (result != "0.0.0.0") break;
    }
  }
  return result;
}
