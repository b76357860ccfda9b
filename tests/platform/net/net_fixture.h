// Fixture trees shaped like a machine's /sys: network interfaces with their device links
// and the buses of those devices. Shared by the tests of the net layer and of its users.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace net_fixture {

namespace fs = std::filesystem;

inline void Put(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text << "\n";
}

inline void Link(const fs::path& link, const std::string& target) {
  fs::create_directories(link.parent_path());
  fs::create_symlink(target, link);
}

struct Nic {
  std::string name;
  int index;
  int type = 1;
  std::string mac;
  std::string device;  // under <root>/devices, empty for a virtual interface
  bool wireless = false, bridge = false, up = true, carrier = true;
  std::string alias;
};

// A device folder with its bus link and id files.
inline void Device(const fs::path& root, const std::string& path, const std::string& bus,
            std::map<std::string, std::string> files = {}) {
  fs::path dir = root / "devices" / path;
  fs::create_directories(root / "bus" / bus);
  std::string up;
  for (size_t i = 0, n = std::count(path.begin(), path.end(), '/') + 2; i < n; ++i) up += "../";
  Link(dir / "subsystem", up + "bus/" + bus);
  for (const auto& [name, text] : files) Put(dir / name, text);
}

inline void AddNic(const fs::path& root, const Nic& n) {
  fs::path dir = root / "class" / "net" / n.name;
  Put(dir / "type", std::to_string(n.type));
  Put(dir / "ifindex", std::to_string(n.index));
  Put(dir / "address", n.mac);
  Put(dir / "addr_len", n.type == 1 ? "6" : "0");
  Put(dir / "flags", n.up ? "0x1003" : "0x1002");
  Put(dir / "carrier", n.carrier ? "1" : "0");
  Put(dir / "ifalias", n.alias);
  if (n.wireless) fs::create_directories(dir / "wireless");
  if (n.bridge) fs::create_directories(dir / "bridge");
  if (!n.device.empty()) Link(dir / "device", "../../../devices/" + n.device);
}

}  // namespace net_fixture
