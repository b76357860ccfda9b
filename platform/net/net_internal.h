// What the net layer's interfaces share: one scan of the system's network interfaces.
#pragma once

#include "net/net_testing.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace net_internal {

struct Interface {
  std::string name;
  int index = 0;
  int arpType = 0;  // ARPHRD_* from /sys/class/net/<name>/type
  bool wireless = false;
  bool bridge = false;
  std::vector<uint8_t> hardwareAddress;
  std::string description;    // the alias, or the name
  std::string pnpInstanceId;  // see winreg.h
  bool up = false;
  bool carrier = false;
  std::vector<std::pair<std::string, std::string>> ipv4;  // dotted address and mask, in order
  std::vector<std::string> gateways;                      // dotted default gateways, in order
};

// Every interface but loopback, by interface index. Empty when the tree cannot be read.
std::vector<Interface> ScanInterfaces();

// The test's SSID source, or null.
net_testing::SsidSource CurrentSsidSource();

// The SSID of a connected wireless interface; false when there is none.
bool ReadSsid(const std::string& name, std::string* ssid);

}  // namespace net_internal
