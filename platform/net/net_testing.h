// Test hooks of the net layer. Only tests include this header.
//
// Whole programs under test can also point the layer at fixture trees with the
// environment variables LUMORA_SYSFS_ROOT and LUMORA_PROCFS_ROOT.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace net_testing {

// Roots of the trees read for "/sys" and "/proc"; empty restores the real ones.
void SetRoots(const std::string& sysfs, const std::string& procfs);

// IPv4 addresses reported in place of the kernel's (getifaddrs), in order.
struct Ipv4Address {
  std::string interfaceName;
  std::string address;
  std::string mask;
};
void SetIpv4Addresses(std::optional<std::vector<Ipv4Address>> addresses);

// Answers the SSID of a wireless interface in place of the kernel; false: none.
using SsidSource = std::function<bool(const std::string& interfaceName, std::string* ssid)>;
void SetSsidSource(SsidSource source);

// Everything back to the real system.
void Reset();

}  // namespace net_testing
