// The interface scan behind the adapter list, and GetAdaptersInfo.
#include "net/iphlpapi.h"
#include "net/net_internal.h"
#include "net/net_testing.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// ARPHRD values as /sys/class/net/<name>/type prints them. Loopback interfaces are dropped, and
// Ethernet and PPP choose the adapter Type.
constexpr int kArpLoopback = 772;
constexpr int kArpEther = 1;
constexpr int kArpPpp = 512;

// What a scan reads from. The net_testing setters below change it, and Current hands each scan its
// own copy.
struct Settings {
  std::string sysfs, procfs;  // empty: environment, else the real trees
  // When set, these replace getifaddrs entirely, so an empty vector means no addresses at all.
  // When unset, the kernel is read.
  std::optional<std::vector<net_testing::Ipv4Address>> addresses;
  net_testing::SsidSource ssid;
};

std::mutex g_mutex;
Settings g_settings;

// Copies the settings under the lock so the scan reads files without holding it. An empty root
// falls back to the environment variable if that is non-empty, else to the real tree.
Settings Current() {
  std::lock_guard<std::mutex> lock(g_mutex);
  Settings s = g_settings;
  if (s.sysfs.empty()) {
    const char* env = std::getenv("LUMORA_SYSFS_ROOT");
    s.sysfs = env && *env ? env : "/sys";
  }
  if (s.procfs.empty()) {
    const char* env = std::getenv("LUMORA_PROCFS_ROOT");
    s.procfs = env && *env ? env : "/proc";
  }
  return s;
}

// Only the first line, with trailing newline, CR and space trimmed. A missing or unreadable file
// gives an empty string.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// Empty or non-numeric text yields the fallback. Base 16 accepts a "0x" prefix, so a flags file
// reading "0x1003" gives 0x1003.
long ReadNumber(const fs::path& path, int base, long fallback) {
  std::string text = ReadText(path);
  if (text.empty()) return fallback;
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, base);
  return end == text.c_str() ? fallback : v;
}

// "52:54:00:12:34:56" with addr_len 6 gives six bytes. Any part that is not hex or exceeds 0xFF
// discards the whole address. At most MAX_ADAPTER_ADDRESS_LENGTH parts are read, and a negative
// length (missing addr_len) keeps them all.
std::vector<uint8_t> ParseHardwareAddress(const std::string& text, long length) {
  std::vector<uint8_t> out;
  std::istringstream in(text);
  std::string part;
  while (std::getline(in, part, ':') && out.size() < MAX_ADAPTER_ADDRESS_LENGTH) {
    char* end = nullptr;
    unsigned long v = std::strtoul(part.c_str(), &end, 16);
    if (end == part.c_str() || v > 0xFF) return {};
    out.push_back(uint8_t(v));
  }
  if (length >= 0 && size_t(length) < out.size()) out.resize(size_t(length));
  return out;
}

std::string Upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// "0x8086" -> "8086"
std::string IdDigits(const fs::path& path) {
  std::string t = ReadText(path);
  if (t.rfind("0x", 0) == 0) t = t.substr(2);
  return Upper(t);
}

// The device's instance id as Windows would show it: by the bus of the device that the
// interface's "device" link names. A virtio network device stands on a PCI function, as
// the same adapter does on Windows, so its parent is taken.
std::string PnpInstanceId(const fs::path& netDir, const std::string& name) {
  // An interface whose device link cannot be resolved gets ROOT\NET\<name>.
  std::error_code ec;
  fs::path device = fs::canonical(netDir / "device", ec);
  if (ec) return "ROOT\\NET\\" + name;
  std::string bus;
  // Walks up at most four levels while the subsystem is virtio. A device still on virtio after
  // that falls through to the generic BUS\instance form at the end.
  for (int hop = 0; hop < 4; ++hop) {
    fs::path sub = fs::canonical(device / "subsystem", ec);
    bus = ec ? std::string() : sub.filename().string();
    if (bus != "virtio") break;
    device = device.parent_path();
  }
  std::string instance = device.filename().string();
  // For example, vendor "0x8086" and device "0x100e" on function 0000:00:03.0 give
  // PCI\VEN_8086&DEV_100E\0000:00:03.0. Missing ids leave out the VEN/DEV part.
  if (bus == "pci") {
    std::string ven = IdDigits(device / "vendor"), dev = IdDigits(device / "device");
    if (!ven.empty() && !dev.empty()) return "PCI\\VEN_" + ven + "&DEV_" + dev + "\\" + instance;
    return "PCI\\" + instance;
  }
  if (bus == "usb") {
    // The link names the USB interface; the ids belong to its device, one level up.
    for (const fs::path& d : {device, device.parent_path()}) {
      std::string vid = IdDigits(d / "idVendor"), pid = IdDigits(d / "idProduct");
      if (!vid.empty() && !pid.empty()) return "USB\\VID_" + vid + "&PID_" + pid + "\\" + instance;
    }
    return "USB\\" + instance;
  }
  // A device whose subsystem link cannot be resolved is treated like one without a device.
  if (bus.empty()) return "ROOT\\NET\\" + name;
  return Upper(bus) + "\\" + instance;
}

// The value is used as it sits in memory, in network order. The zeroed buffer makes a failed
// conversion an empty string.
std::string Dotted(uint32_t networkOrder) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = networkOrder;
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

bool SameInterface(const std::string& label, const std::string& name) {
  // getifaddrs reports an address by its label, which may be "eth0:1".
  return label == name || (label.size() > name.size() && label.compare(0, name.size(), name) == 0 &&
                           label[name.size()] == ':');
}

// Test entries naming no scanned interface are dropped.
void AddAddresses(std::vector<net_internal::Interface>& list, const Settings& s) {
  if (s.addresses) {
    for (const auto& a : *s.addresses)
      for (auto& i : list)
        if (i.name == a.interfaceName) i.ipv4.emplace_back(a.address, a.mask);
    return;
  }
  ifaddrs* all = nullptr;
  // If getifaddrs fails, every interface keeps an empty address list, which GetAdaptersInfo
  // reports as 0.0.0.0.
  if (getifaddrs(&all) != 0) return;
  for (ifaddrs* a = all; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name) continue;
    uint32_t addr = reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr;
    // An address without a netmask gets the mask 0.0.0.0.
    uint32_t mask = a->ifa_netmask ? reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr : 0;
    // Matching by SameInterface attaches alias addresses such as "eth0:1" to eth0, but not to
    // "eth01".
    for (auto& i : list)
      if (SameInterface(a->ifa_name, i.name)) i.ipv4.emplace_back(Dotted(addr), Dotted(mask));
  }
  freeifaddrs(all);
}

// Default routes of /proc/net/route: destination and mask 0, flags up and gateway. The
// kernel prints the addresses as the hexadecimal of their in-memory 32-bit value.
void AddGateways(std::vector<net_internal::Interface>& list, const Settings& s) {
  // A missing route file reads no lines, so no interface gets a gateway.
  std::ifstream in(fs::path(s.procfs) / "net" / "route");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, dest, gateway, flags, refcnt, use, metric, mask;
    // Lines with fewer than eight fields are skipped.
    if (!(fields >> iface >> dest >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    unsigned long d = std::strtoul(dest.c_str(), nullptr, 16), m = std::strtoul(mask.c_str(), nullptr, 16);
    unsigned long f = std::strtoul(flags.c_str(), nullptr, 16);
    if (d != 0 || m != 0 || (f & 0x3) != 0x3) continue;
    uint32_t g = uint32_t(std::strtoul(gateway.c_str(), nullptr, 16));
    for (auto& i : list)
      if (i.name == iface) i.gateways.push_back(Dotted(g));
  }
}

// snprintf cuts the text to size - 1 characters and always terminates it, so long names fit the
// fixed arrays.
void CopyText(char* out, size_t size, const std::string& text) {
  std::snprintf(out, size, "%s", text.c_str());
}

}  // namespace

namespace net_internal {

std::vector<Interface> ScanInterfaces() {
  Settings s = Current();
  std::vector<Interface> list;
  fs::path dir = fs::path(s.sysfs) / "class" / "net";
  std::error_code ec;
  // An error opening or advancing the directory ends the scan and keeps the interfaces found so
  // far. A missing directory gives an empty list.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    Interface i;
    i.name = it->path().filename().string();
    fs::path base = it->path();
    i.arpType = int(ReadNumber(base / "type", 10, -1));
    // A missing or unreadable type (-1) is skipped like loopback.
    if (i.arpType == kArpLoopback || i.arpType < 0) continue;
    i.index = int(ReadNumber(base / "ifindex", 10, 0));
    i.wireless = fs::exists(base / "wireless") || fs::exists(base / "phy80211");
    i.bridge = fs::exists(base / "bridge");
    i.hardwareAddress = ParseHardwareAddress(ReadText(base / "address"), ReadNumber(base / "addr_len", 10, -1));
    std::string alias = ReadText(base / "ifalias");
    i.description = alias.empty() ? i.name : alias;
    i.pnpInstanceId = PnpInstanceId(base, i.name);
    // Bit 0 of the flags value is taken as the up flag.
    i.up = (ReadNumber(base / "flags", 16, 0) & 0x1) != 0;
    // Any text other than "1", or an unreadable file, counts as no carrier.
    i.carrier = ReadText(base / "carrier") == "1";
    list.push_back(std::move(i));
  }
  // The sort is stable, so interfaces with equal indices keep directory order, such as several
  // with a missing ifindex (0).
  std::stable_sort(list.begin(), list.end(), [](const Interface& a, const Interface& b) { return a.index < b.index; });
  // Addresses and gateways are attached after sorting, in the order their sources list them.
  AddAddresses(list, s);
  AddGateways(list, s);
  return list;
}

net_testing::SsidSource CurrentSsidSource() { return Current().ssid; }

}  // namespace net_internal

DWORD GetAdaptersInfo(PIP_ADAPTER_INFO pAdapterInfo, PULONG pOutBufLen) {
  if (pOutBufLen == nullptr) return ERROR_INVALID_PARAMETER;
  std::vector<net_internal::Interface> list = net_internal::ScanInterfaces();
  if (list.empty()) return ERROR_NO_DATA;
  // Each record embeds one address entry and one gateway entry, so only entries beyond the first
  // need spare space.
  size_t extra = 0;
  for (const auto& i : list) {
    if (i.ipv4.size() > 1) extra += i.ipv4.size() - 1;
    if (i.gateways.size() > 1) extra += i.gateways.size() - 1;
  }
  // For example, two adapters, one with three addresses and two gateways: extra = 2 + 1 = 3, so
  // needed = 2 * sizeof(IP_ADAPTER_INFO) + 3 * sizeof(IP_ADDR_STRING).
  size_t needed = list.size() * sizeof(IP_ADAPTER_INFO) + extra * sizeof(IP_ADDR_STRING);
  // Every call rescans, so a size from an earlier call can be too small if interfaces changed. The
  // call then reports overflow again with the new size.
  if (pAdapterInfo == nullptr || *pOutBufLen < needed) {
    *pOutBufLen = ULONG(needed);
    return ERROR_BUFFER_OVERFLOW;
  }
  // Zeroing leaves every field not set below zero or null, such as DhcpEnabled, CurrentIpAddress,
  // the WINS and DHCP entries, leases, Context and unused Next pointers.
  std::memset(pAdapterInfo, 0, needed);
  // Spare entries start right after the last record. fillList takes one per entry beyond the
  // first, which adds up to exactly extra, so writes stay within needed.
  IP_ADDR_STRING* spare = reinterpret_cast<IP_ADDR_STRING*>(pAdapterInfo + list.size());
  // Fills a list head and chains the further entries from the spare area.
  auto fillList = [&spare](IP_ADDR_STRING& head, const std::vector<std::pair<std::string, std::string>>& entries) {
    if (entries.empty()) {
      CopyText(head.IpAddress.String, sizeof head.IpAddress.String, "0.0.0.0");
      CopyText(head.IpMask.String, sizeof head.IpMask.String, "0.0.0.0");
      return;
    }
    IP_ADDR_STRING* at = &head;
    for (size_t k = 0; k < entries.size(); ++k) {
      if (k > 0) {
        at->Next = spare;
        at = spare++;
      }
      CopyText(at->IpAddress.String, sizeof at->IpAddress.String, entries[k].first);
      CopyText(at->IpMask.String, sizeof at->IpMask.String, entries[k].second);
    }
  };
  for (size_t n = 0; n < list.size(); ++n) {
    const auto& i = list[n];
    IP_ADAPTER_INFO& r = pAdapterInfo[n];
    // Records are chained in array order, and the last one's Next is null.
    r.Next = n + 1 < list.size() ? &pAdapterInfo[n + 1] : nullptr;
    r.ComboIndex = DWORD(i.index);
    r.Index = DWORD(i.index);
    CopyText(r.AdapterName, sizeof r.AdapterName, i.name);
    CopyText(r.Description, sizeof r.Description, i.description);
    r.AddressLength = UINT(i.hardwareAddress.size());
    if (!i.hardwareAddress.empty()) std::memcpy(r.Address, i.hardwareAddress.data(), i.hardwareAddress.size());
    // Wireless interfaces report the Ethernet ARP type, so the wireless flag selects IEEE 802.11.
    // Tunnels and all other types become OTHER.
    r.Type = i.arpType == kArpEther ? (i.wireless ? IF_TYPE_IEEE80211 : MIB_IF_TYPE_ETHERNET)
             : i.arpType == kArpPpp ? MIB_IF_TYPE_PPP
                                    : MIB_IF_TYPE_OTHER;
    fillList(r.IpAddressList, i.ipv4);
    std::vector<std::pair<std::string, std::string>> gateways;
    // Each gateway is given an all-ones mask.
    for (const auto& g : i.gateways) gateways.emplace_back(g, "255.255.255.255");
    fillList(r.GatewayList, gateways);
  }
  *pOutBufLen = ULONG(needed);
  return ERROR_SUCCESS;
}

namespace net_testing {

// Empty strings bring back the environment or real trees at the next scan, since Current resolves
// them on each call.
void SetRoots(const std::string& sysfs, const std::string& procfs) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_settings.sysfs = sysfs;
  g_settings.procfs = procfs;
}

// nullopt returns to getifaddrs, while an empty vector reports no addresses at all.
void SetIpv4Addresses(std::optional<std::vector<Ipv4Address>> addresses) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_settings.addresses = std::move(addresses);
}

void SetSsidSource(SsidSource source) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_settings.ssid = std::move(source);
}

// Clears the roots, the address list and the SSID source, so the environment variables apply
// again.
void Reset() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_settings = Settings{};
}

}  // namespace net_testing
