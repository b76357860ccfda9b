// A machine for the shell's network tests: fixture trees for /sys and /proc and the IPv4
// addresses of their interfaces, put in place of the real ones while the object lives.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/net_testing.h"
#include "platform/net/net_fixture.h"

struct NetMachine {
  // Interfaces by index: eth0 (PCI, gateway), veth0 (virtual, gateway), wlan0 (USB Wi-Fi,
  // gateway), eth1 (PCI, no gateway), eth2 (PCI, gateway, an address outside 192.168).
  // `withoutGateways` drops every default route.
  explicit NetMachine(const std::string& name, const std::vector<std::string>& nics, bool withoutGateways = false,
                      bool carrier = true) {
    using namespace net_fixture;
    root = fs::path(LUMORA_BINARY_DIR) / "shell-net-fixture" / name;
    fs::remove_all(root);
    const fs::path sys = root / "sys", proc = root / "proc";
    Device(sys, "pci0000:00/0000:00:03.0", "pci", {{"vendor", "0x8086"}, {"device", "0x100e"}});
    Device(sys, "pci0000:00/0000:00:05.0", "pci", {{"vendor", "0x8086"}, {"device", "0x10d3"}});
    Device(sys, "pci0000:00/0000:00:06.0", "pci", {{"vendor", "0x10ec"}, {"device", "0x8168"}});
    Device(sys, "pci0000:00/0000:00:14.0/usb1/1-2", "usb", {{"idVendor", "0bda"}, {"idProduct", "8179"}});
    Device(sys, "pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0", "usb");
    std::string routes = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    std::vector<net_testing::Ipv4Address> addresses;
    auto add = [&](const std::string& nic, const Nic& n, const char* address, const char* gateway) {
      for (const std::string& wanted : nics)
        if (wanted == nic) {
          AddNic(sys, n);
          addresses.push_back({nic, address, "255.255.255.0"});
          if (gateway && !withoutGateways)
            routes += nic + "\t00000000\t" + gateway + "\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
        }
    };
    add("eth0", {"eth0", 2, 1, "52:54:00:12:34:56", "pci0000:00/0000:00:03.0", false, false, true, carrier,
                 "Intel Ethernet"},
        "192.168.1.20", "0101A8C0");
    add("veth0", {"veth0", 3, 1, "ee:11:22:33:44:55", "", false, false, true, carrier, ""}, "10.0.3.2", "0103000A");
    add("wlan0", {"wlan0", 4, 1, "00:e0:4c:81:79:01", "pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0", true, false, true,
                  carrier, "Realtek Wi-Fi"},
        "192.168.8.30", "0108A8C0");
    add("eth1", {"eth1", 5, 1, "52:54:00:ab:cd:ef", "pci0000:00/0000:00:05.0", false, false, true, carrier,
                 "Intel Ethernet 2"},
        "192.168.5.40", nullptr);
    add("eth2", {"eth2", 6, 1, "52:54:00:aa:bb:cc", "pci0000:00/0000:00:06.0", false, false, true, carrier,
                 "Realtek Ethernet"},
        "10.20.30.40", "011E140A");
    Put(proc / "net" / "route", routes);
    net_testing::SetRoots(sys.string(), proc.string());
    net_testing::SetIpv4Addresses(addresses);
  }
  ~NetMachine() { net_testing::Reset(); }

  std::filesystem::path root;
};
