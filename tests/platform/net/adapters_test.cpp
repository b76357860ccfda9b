// The net layer on fixture trees shaped like a real machine's /sys and /proc (a PCI
// Ethernet card, a virtio card, a USB Wi-Fi stick, a veth pair end, a bridge, a tunnel),
// and on the real kernel inside a network namespace made by the test.
#include "net/iphlpapi.h"
#include "net/net_testing.h"
#include "net/netcon.h"
#include "net/winreg.h"
#include "net/wlanapi.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/net/net_fixture.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using namespace net_fixture;

// The registry path prefix: the tests append an adapter name and then "\\Connection" to reach that
// adapter's connection key.
const char kKeyBase[] = "SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}\\";

class FixtureMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own tree under the build directory, named after the test, and it is wiped
    // first so that files from an earlier run cannot show up.
    root_ = fs::path(LUMORA_BINARY_DIR) / "net-fixture" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(root_);
    fs::path sys = root_ / "sys", proc = root_ / "proc";
    // These device paths are the ones the AddNic calls below link their interfaces to; the
    // registry test expects PnP ids built from their ids.
    Device(sys, "pci0000:00/0000:00:03.0", "pci", {{"vendor", "0x8086"}, {"device", "0x100e"}});
    Device(sys, "pci0000:00/0000:00:04.0", "pci", {{"vendor", "0x1af4"}, {"device", "0x1000"}});
    // eth1 hangs off virtio1, a child of PCI function 04.0. The registry test expects the PCI ids
    // of that parent function.
    Device(sys, "pci0000:00/0000:00:04.0/virtio1", "virtio");
    Device(sys, "pci0000:00/0000:00:14.0/usb1/1-2", "usb", {{"idVendor", "0bda"}, {"idProduct", "8179"}});
    Device(sys, "pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0", "usb");
    // Directory order differs from index order on purpose.
    AddNic(sys, {"wlan0", 5, 1, "00:e0:4c:81:79:01", "pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0", true});
    // Interface indices run 2 to 7, plus lo at 1. The adapter list comes back in index order
    // without lo: veth0, eth0, eth1, wlan0, br0, tun0.
    AddNic(sys, {"eth0", 3, 1, "52:54:00:12:34:56", "pci0000:00/0000:00:03.0", false, false, true, true, "Intel Ethernet"});
    AddNic(sys, {"lo", 1, 772, "00:00:00:00:00:00"});
    AddNic(sys, {"veth0", 2, 1, "ee:11:22:33:44:55"});
    AddNic(sys, {"eth1", 4, 1, "52:54:00:ab:cd:ef", "pci0000:00/0000:00:04.0/virtio1", false, false, true, false});
    AddNic(sys, {"br0", 6, 1, "02:00:00:00:00:06", "", false, true, false, false});
    AddNic(sys, {"tun0", 7, 65534, ""});
    // Only rows with destination 00000000 and a non-zero gateway show up as gateways. eth0's
    // second row is an on-link subnet route, eth1's row is for a subnet, and tun0's default row
    // has no gateway, so eth1 and tun0 are listed with gateway 0.0.0.0.
    Put(proc / "net" / "route",
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
        "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
        "wlan0\t00000000\t0108A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
        "veth0\t00000000\t0103000A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
        "eth1\t0000A8C0\t010010AC\t0003\t0\t0\t0\t0000FFFF\t0\t0\t0\n"  // a route with a gateway, not a default one
        "tun0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0");   // default route without a gateway
    // Sends the layer's /sys and /proc reads to the fixture tree.
    net_testing::SetRoots(sys.string(), proc.string());
    // Addresses are supplied directly instead of being read from the tree. eth0's two entries are
    // not next to each other, yet they come back in this order on the one adapter.
    net_testing::SetIpv4Addresses(std::vector<net_testing::Ipv4Address>{
        {"eth0", "192.168.1.20", "255.255.255.0"},
        {"wlan0", "192.168.8.30", "255.255.255.0"},
        {"eth0", "192.168.1.21", "255.255.255.0"},
        {"veth0", "10.0.3.2", "255.255.255.0"},
        {"eth1", "172.16.0.5", "255.255.0.0"},
    });
  }
  // Puts the layer's roots and injected data back so later tests start clean.
  void TearDown() override { net_testing::Reset(); }

  fs::path root_;
};

// Walks the IP_ADDR_STRING list from the entry that sits inside the adapter record and formats
// each entry as "address/mask".
std::vector<std::string> Chain(const IP_ADDR_STRING& head) {
  std::vector<std::string> out;
  for (const IP_ADDR_STRING* a = &head; a; a = a->Next) out.push_back(std::string(a->IpAddress.String) + "/" + a->IpMask.String);
  return out;
}

// The way the system's code calls it: one record's worth first, then the size asked for.
std::vector<uint8_t> AdapterBuffer(DWORD* result) {
  // The first call offers room for one record. On ERROR_BUFFER_OVERFLOW the layer has written the
  // size it needs into size, and the second call uses that size.
  std::vector<uint8_t> buffer(sizeof(IP_ADAPTER_INFO));
  ULONG size = ULONG(buffer.size());
  *result = GetAdaptersInfo(reinterpret_cast<PIP_ADAPTER_INFO>(buffer.data()), &size);
  if (*result == ERROR_BUFFER_OVERFLOW) {
    buffer.resize(size);
    *result = GetAdaptersInfo(reinterpret_cast<PIP_ADAPTER_INFO>(buffer.data()), &size);
  }
  return buffer;
}

TEST_F(FixtureMachine, AdapterListInSystemOrderWithTypesAddressesAndGateways) {
  // The test shows that 704 bytes are too small for this machine. The call must then report the
  // full size it needs.
  ULONG size = 704;
  std::vector<uint8_t> small(size);
  ASSERT_EQ(GetAdaptersInfo(reinterpret_cast<PIP_ADAPTER_INFO>(small.data()), &size), ERROR_BUFFER_OVERFLOW);
  // Six adapter records (lo is left out) plus one extra IP_ADDR_STRING. Only the first address of
  // each adapter fits inside its record.
  EXPECT_EQ(size, 6 * sizeof(IP_ADAPTER_INFO) + 1 * sizeof(IP_ADDR_STRING));  // eth0's second address

  DWORD rc;
  auto buffer = AdapterBuffer(&rc);
  ASSERT_EQ(rc, ERROR_SUCCESS);
  struct Expect {
    const char* name;
    const char* description;
    UINT type;
    std::vector<uint8_t> mac;
    std::vector<std::string> addresses, gateways;
  } expected[] = {
      {"veth0", "veth0", 6, {0xee, 0x11, 0x22, 0x33, 0x44, 0x55}, {"10.0.3.2/255.255.255.0"}, {"10.0.3.1/255.255.255.255"}},
      {"eth0", "Intel Ethernet", 6, {0x52, 0x54, 0x00, 0x12, 0x34, 0x56},
       {"192.168.1.20/255.255.255.0", "192.168.1.21/255.255.255.0"}, {"192.168.1.1/255.255.255.255"}},
      {"eth1", "eth1", 6, {0x52, 0x54, 0x00, 0xab, 0xcd, 0xef}, {"172.16.0.5/255.255.0.0"}, {"0.0.0.0/0.0.0.0"}},
      {"wlan0", "wlan0", 71, {0x00, 0xe0, 0x4c, 0x81, 0x79, 0x01}, {"192.168.8.30/255.255.255.0"}, {"192.168.8.1/255.255.255.255"}},
      {"br0", "br0", 6, {0x02, 0, 0, 0, 0, 0x06}, {"0.0.0.0/0.0.0.0"}, {"0.0.0.0/0.0.0.0"}},
      {"tun0", "tun0", 1, {}, {"0.0.0.0/0.0.0.0"}, {"0.0.0.0/0.0.0.0"}},
  };
  const IP_ADAPTER_INFO* a = reinterpret_cast<const IP_ADAPTER_INFO*>(buffer.data());
  for (const auto& e : expected) {
    ASSERT_NE(a, nullptr) << e.name;
    EXPECT_STREQ(a->AdapterName, e.name);
    EXPECT_STREQ(a->Description, e.description) << e.name;
    EXPECT_EQ(a->Type, e.type) << e.name;
    EXPECT_EQ(std::vector<uint8_t>(a->Address, a->Address + a->AddressLength), e.mac) << e.name;
    EXPECT_EQ(Chain(a->IpAddressList), e.addresses) << e.name;
    EXPECT_EQ(Chain(a->GatewayList), e.gateways) << e.name;
    a = a->Next;
  }
  EXPECT_EQ(a, nullptr);
}

TEST_F(FixtureMachine, AdapterListErrors) {
  // Null for both the buffer and the size is refused. A null buffer with size 0 gives
  // ERROR_BUFFER_OVERFLOW and a non-zero size.
  EXPECT_EQ(GetAdaptersInfo(nullptr, nullptr), ERROR_INVALID_PARAMETER);
  ULONG size = 0;
  EXPECT_EQ(GetAdaptersInfo(nullptr, &size), ERROR_BUFFER_OVERFLOW);
  EXPECT_GT(size, 0u);
  // Only loopback, or no tree at all: no adapters.
  fs::path lonely = root_ / "lonely";
  // A sys tree holding only loopback, and a sys path that does not exist, must both give
  // ERROR_NO_DATA. The proc root stays the fixture's.
  AddNic(lonely, {"lo", 1, 772, "00:00:00:00:00:00"});
  for (const fs::path& sys : {lonely, root_ / "missing"}) {
    net_testing::SetRoots(sys.string(), (root_ / "proc").string());
    size = 704;
    std::vector<uint8_t> buffer(size);
    EXPECT_EQ(GetAdaptersInfo(reinterpret_cast<PIP_ADAPTER_INFO>(buffer.data()), &size), ERROR_NO_DATA) << sys;
  }
}

std::string QueryText(HKEY key, const char16_t* value, LONG* rc) {
  DWORD type = 0, bytes = 0;
  *rc = RegQueryValueExW(key, value, nullptr, &type, nullptr, &bytes);
  // On failure the function returns an empty string and rc holds the error.
  if (*rc != LONG(ERROR_SUCCESS)) return "";
  // One WCHAR more than the reported size leaves room for a terminator even if the stored size
  // does not count one.
  std::vector<WCHAR> text(bytes / sizeof(WCHAR) + 1);
  *rc = RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<LPBYTE>(text.data()), &bytes);
  EXPECT_EQ(type, REG_SZ);
  return Utf16ToUtf8(text.data());
}

TEST_F(FixtureMachine, ConnectionKeysGiveNameAndDeviceInstance) {
  struct Case {
    std::string adapter;
    LONG open;
    const char* pnp;
  } cases[] = {
      {"eth0", ERROR_SUCCESS, "PCI\\VEN_8086&DEV_100E\\0000:00:03.0"},
      {"eth1", ERROR_SUCCESS, "PCI\\VEN_1AF4&DEV_1000\\0000:00:04.0"},  // virtio stands on its PCI function
      {"wlan0", ERROR_SUCCESS, "USB\\VID_0BDA&PID_8179\\1-2:1.0"},
      {"veth0", ERROR_SUCCESS, "ROOT\\NET\\veth0"},
      {"lo", ERROR_FILE_NOT_FOUND, nullptr},
      {"nosuch", ERROR_FILE_NOT_FOUND, nullptr},
  };
  for (const auto& c : cases) {
    HKEY key = nullptr;
    std::u16string path = Utf8ToUtf16(kKeyBase + c.adapter + "\\Connection");
    // KEY_WOW64_64KEY is accepted together with KEY_READ. lo and unknown names have no connection
    // key.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key), c.open) << c.adapter;
    if (c.open != LONG(ERROR_SUCCESS)) continue;
    LONG rc;
    EXPECT_EQ(QueryText(key, u"PnPInstanceId", &rc), c.pnp) << c.adapter;
    EXPECT_EQ(QueryText(key, u"Name", &rc), c.adapter);
    // A value that does not exist gives ERROR_FILE_NOT_FOUND from the size query.
    QueryText(key, u"Missing", &rc);
    EXPECT_EQ(rc, LONG(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(RegCloseKey(key), LONG(ERROR_SUCCESS));
  }
}

TEST_F(FixtureMachine, RegistryRulesOfWindows) {
  HKEY key = nullptr;
  // Everything is lowercase except ETH0, so key paths must be matched without regard to case.
  std::string lower = "system\\currentcontrolset\\control\\network\\{4d36e972-e325-11ce-bfc1-08002be10318}\\ETH0\\connection";
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, lower.c_str(), 0, KEY_READ, &key), LONG(ERROR_SUCCESS));
  char small[4];
  DWORD bytes = sizeof small;
  // The value name is also matched without regard to case. A 4-byte buffer is too small, so the
  // call gives ERROR_MORE_DATA and sets bytes to the full size.
  EXPECT_EQ(RegQueryValueExA(key, "PNPINSTANCEID", nullptr, nullptr, reinterpret_cast<LPBYTE>(small), &bytes),
            LONG(ERROR_MORE_DATA));
  // sizeof of the literal counts the terminating NUL, so the ANSI size includes it.
  EXPECT_EQ(bytes, sizeof("PCI\\VEN_8086&DEV_100E\\0000:00:03.0"));
  RegCloseKey(key);
  // Once a handle is closed, it is invalid for a second close.
  EXPECT_EQ(RegCloseKey(key), LONG(ERROR_INVALID_HANDLE));
  std::string path = std::string(kKeyBase) + "eth0\\Connection";
  // Connection keys are read-only: asking for write access is denied.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_WRITE, &key), LONG(ERROR_ACCESS_DENIED));
  // Only the Connection subkey exists; the adapter's own key opens as not found.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(kKeyBase) + "eth0").c_str(), 0, KEY_READ, &key),
            LONG(ERROR_FILE_NOT_FOUND));
}

// The qualifying-adapter rule as the system applies it, over this layer: Ethernet or
// wireless, an address and a gateway, and a connection key naming a PCI or USB device.
TEST_F(FixtureMachine, QualifyingAdaptersArePhysicalWithAddressAndGateway) {
  DWORD rc;
  auto buffer = AdapterBuffer(&rc);
  ASSERT_EQ(rc, ERROR_SUCCESS);
  std::vector<std::string> qualifying;
  for (auto* a = reinterpret_cast<const IP_ADAPTER_INFO*>(buffer.data()); a; a = a->Next) {
    // Only Ethernet (6) and wireless (71) are kept, so tun0 (type 1) drops out.
    if (a->Type != 6 && a->Type != 71) continue;
    // Only the first address and the first gateway of each adapter are checked.
    if (std::string(a->IpAddressList.IpAddress.String) == "0.0.0.0") continue;
    if (std::string(a->GatewayList.IpAddress.String) == "0.0.0.0") continue;
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(kKeyBase) + a->AdapterName + "\\Connection").c_str(), 0,
                      KEY_READ | KEY_WOW64_64KEY, &key) != LONG(ERROR_SUCCESS))
      continue;
    LONG r;
    std::string pnp = QueryText(key, u"PnPInstanceId", &r), name = QueryText(key, u"Name", &r);
    RegCloseKey(key);
    if (!name.empty() && pnp.size() >= 5 && (pnp.rfind("PCI\\", 0) == 0 || pnp.rfind("USB\\", 0) == 0))
      qualifying.push_back(a->AdapterName);
  }
  EXPECT_EQ(qualifying, (std::vector<std::string>{"eth0", "wlan0"}));
}

TEST_F(FixtureMachine, WirelessInterfacesAndTheirSsid) {
  std::string ssid = "\xE6\x95\x99\xE5\xAE\xA4-5G";  // UTF-8 bytes pass through unchanged
  // The callback captures ssid by reference, so assigning to ssid below changes what the layer
  // reports next. It answers only for wlan0.
  net_testing::SetSsidSource([&](const std::string& name, std::string* out) {
    if (name != "wlan0") return false;
    *out = ssid;
    return true;
  });
  HANDLE client = nullptr;
  DWORD version = 0;
  // The client asks for version 2 and must be given 2.
  ASSERT_EQ(WlanOpenHandle(2, nullptr, &version, &client), ERROR_SUCCESS);
  EXPECT_EQ(version, 2u);
  // 32 bytes is the longest SSID 802.11 allows, so the second case tests a full-length name.
  for (const std::string s : {std::string("\xE6\x95\x99\xE5\xAE\xA4-5G"), std::string(32, 'x')}) {
    ssid = s;
    PWLAN_INTERFACE_INFO_LIST list = nullptr;
    ASSERT_EQ(WlanEnumInterfaces(client, nullptr, &list), ERROR_SUCCESS);
    // Only wlan0 is wireless, so the list has one entry.
    ASSERT_EQ(list->dwNumberOfItems, 1u);
    EXPECT_EQ(list->InterfaceInfo[0].isState, wlan_interface_state_connected);
    EXPECT_EQ(Utf16ToUtf8(list->InterfaceInfo[0].strInterfaceDescription), "wlan0");
    DWORD bytes = 0;
    PWLAN_CONNECTION_ATTRIBUTES attributes = nullptr;
    ASSERT_EQ(WlanQueryInterface(client, &list->InterfaceInfo[0].InterfaceGuid, wlan_intf_opcode_current_connection,
                                 nullptr, &bytes, reinterpret_cast<LPVOID*>(&attributes), nullptr),
              ERROR_SUCCESS);
    const DOT11_SSID& got = attributes->wlanAssociationAttributes.dot11Ssid;
    // An SSID is a counted byte array with no terminator, so its length field must be used.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.ucSSID), got.uSSIDLength), s);
    // Every block returned by the layer is freed with WlanFreeMemory.
    WlanFreeMemory(attributes);
    GUID other = list->InterfaceInfo[0].InterfaceGuid;
    // Changing one field of the GUID gives an interface that the client cannot find.
    other.Data1 = 99;
    EXPECT_EQ(WlanQueryInterface(client, &other, wlan_intf_opcode_current_connection, nullptr, &bytes,
                                 reinterpret_cast<LPVOID*>(&attributes), nullptr),
              ERROR_NOT_FOUND);
    WlanFreeMemory(list);
  }
  // The same stick without a carrier: listed, disconnected, no SSID.
  Put(root_ / "sys" / "class" / "net" / "wlan0" / "carrier", "0");
  PWLAN_INTERFACE_INFO_LIST list = nullptr;
  ASSERT_EQ(WlanEnumInterfaces(client, nullptr, &list), ERROR_SUCCESS);
  EXPECT_EQ(list->InterfaceInfo[0].isState, wlan_interface_state_disconnected);
  DWORD bytes = 0;
  LPVOID data = nullptr;
  EXPECT_EQ(WlanQueryInterface(client, &list->InterfaceInfo[0].InterfaceGuid, wlan_intf_opcode_current_connection,
                               nullptr, &bytes, &data, nullptr),
            ERROR_INVALID_STATE);
  WlanFreeMemory(list);
  EXPECT_EQ(WlanCloseHandle(client, nullptr), ERROR_SUCCESS);
  // A closed client handle is refused on a second close.
  EXPECT_EQ(WlanCloseHandle(client, nullptr), ERROR_INVALID_HANDLE);
}

// Equality and PrintTo let EXPECT_EQ compare vectors of rows and print each row on failure.
struct ConnectionRow {
  std::string name, device;
  NETCON_STATUS status;
  NETCON_MEDIATYPE media;
  bool operator==(const ConnectionRow& o) const {
    return name == o.name && device == o.device && status == o.status && media == o.media;
  }
};
void PrintTo(const ConnectionRow& r, std::ostream* os) {
  *os << r.name << "|" << r.device << "|" << r.status << "|" << r.media;
}

// The caller must have initialized COM. If the instance cannot be created, the failure is recorded
// and an empty list is returned.
std::vector<ConnectionRow> Connections() {
  INetConnectionManager* manager = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_ConnectionManager, nullptr, CLSCTX_ALL, IID_INetConnectionManager,
                                reinterpret_cast<LPVOID*>(&manager));
  EXPECT_EQ(hr, S_OK);
  std::vector<ConnectionRow> rows;
  if (FAILED(hr)) return rows;
  IEnumNetConnection* connections = nullptr;
  EXPECT_EQ(manager->EnumConnections(NCME_DEFAULT, &connections), S_OK);
  INetConnection* c = nullptr;
  ULONG fetched = 0;
  // Connections are fetched one at a time until Next stops returning S_OK.
  while (connections->Next(1, &c, &fetched) == S_OK && fetched == 1) {
    NETCON_PROPERTIES* p = nullptr;
    EXPECT_EQ(c->GetProperties(&p), S_OK);
    // The names are copied out before the properties block is freed.
    rows.push_back({Utf16ToUtf8(p->pszwName), Utf16ToUtf8(p->pszwDeviceName), p->Status, p->MediaType});
    NcFreeNetconProperties(p);
    c->Release();
  }
  connections->Release();
  manager->Release();
  return rows;
}

TEST_F(FixtureMachine, ConnectionManagerListsConnectionsWithStatusAndMedia) {
  INetConnectionManager* manager = nullptr;
  // Before COM is initialized, creating the instance fails with CO_E_NOTINITIALIZED.
  EXPECT_EQ(CoCreateInstance(CLSID_ConnectionManager, nullptr, CLSCTX_ALL, IID_INetConnectionManager,
                             reinterpret_cast<LPVOID*>(&manager)),
            CO_E_NOTINITIALIZED);
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  // A second initialization on the thread gives S_FALSE. The CoUninitialize that follows balances
  // that call only, so the first stays in force.
  EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
  CoUninitialize();
  // The interface id passed as a class id names no registered class.
  EXPECT_EQ(CoCreateInstance(IID_INetConnectionManager, nullptr, CLSCTX_ALL, IID_INetConnectionManager,
                             reinterpret_cast<LPVOID*>(&manager)),
            REGDB_E_CLASSNOTREG);
  std::vector<ConnectionRow> expected = {
      {"veth0", "veth0", NCS_CONNECTED, NCM_LAN},
      {"eth0", "Intel Ethernet", NCS_CONNECTED, NCM_LAN},  // device name = adapter description
      {"eth1", "eth1", NCS_MEDIA_DISCONNECTED, NCM_LAN},
      {"wlan0", "wlan0", NCS_CONNECTED, NCM_LAN},
      {"br0", "br0", NCS_DISCONNECTED, NCM_BRIDGE},
      {"tun0", "tun0", NCS_CONNECTED, NCM_TUNNEL},
  };
  EXPECT_EQ(Connections(), expected);
  // Balances the CoInitializeEx above.
  CoUninitialize();
}

// ---- the real kernel ---------------------------------------------------------------------

// Runs body in a child process inside new network and mount namespaces, with the
// namespace's own sysfs mounted for the layer; returns what the child printed.
std::string InNetworkNamespace(const std::function<void(std::ostream&)>& body, bool* ok) {
  // The child writes its report into this pipe and the parent reads it.
  int pipefd[2];
  if (pipe(pipefd) != 0) return "";
  pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    std::ostringstream out;
    int code = 0;
    char sysfs[] = "/tmp/lumora-net-sysfs.XXXXXX";
    // The child moves into new network and mount namespaces. It marks every mount private, so the
    // sysfs mount made next stays inside the child's mount namespace. A sysfs mounted from the new
    // network namespace shows that namespace's interfaces. Any failure turns into a "SKIP" report
    // with exit code 2.
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        !mkdtemp(sysfs) || mount("sysfs", sysfs, "sysfs", 0, nullptr) != 0) {
      out << "SKIP " << std::strerror(errno);
      code = 2;
    } else {
      // The proc root stays the real /proc; /proc/net shows the network namespace of the process
      // that reads it.
      net_testing::SetRoots(sysfs, "/proc");
      body(out);
      umount(sysfs);
      rmdir(sysfs);
    }
    std::string text = out.str();
    (void)!write(pipefd[1], text.data(), text.size());
    // _exit ends the child without running exit handlers or the test framework's teardown, which
    // belong to the parent.
    _exit(code);
  }
  // The parent closes its copy of the write end so that read reaches end of file when the child
  // exits.
  close(pipefd[1]);
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = read(pipefd[0], chunk, sizeof chunk)) > 0;) text.append(chunk, size_t(n));
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  *ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2) *ok = false;
  return text;
}

TEST(RealKernel, AdaptersOfANetworkNamespace) {
  bool ok = false;
  std::string report = InNetworkNamespace(
      [](std::ostream& out) {
        // Creates a veth pair with an alias and two addresses on v0, brings up both ends, and adds
        // a default route through v0. It also adds a tap device t0 with an address; t0 is never
        // brought up.
        const char* setup =
            "ip link add v0 type veth peer name v1 && ip link set v0 alias 'Test NIC' &&"
            " ip addr add 192.168.50.7/24 dev v0 && ip addr add 192.168.50.9/24 dev v0 &&"
            " ip link set v1 up && ip link set v0 up && ip route add default via 192.168.50.1 dev v0 &&"
            " ip tuntap add t0 mode tap && ip addr add 10.9.0.2/16 dev t0";
        // On failure the child still exits with 0, and the report then fails the comparison below.
        if (std::system(setup) != 0) {
          out << "setup failed";
          return;
        }
        DWORD rc;
        auto buffer = AdapterBuffer(&rc);
        out << "rc " << rc << "\n";
        if (rc != ERROR_SUCCESS) return;
        for (auto* a = reinterpret_cast<const IP_ADAPTER_INFO*>(buffer.data()); a; a = a->Next) {
          out << a->AdapterName << "|" << a->Description << "|" << a->Type << "|" << a->AddressLength;
          for (const auto& s : Chain(a->IpAddressList)) out << "|" << s;
          for (const auto& s : Chain(a->GatewayList)) out << "|gw " << s;
          HKEY key;
          std::string path = std::string(kKeyBase) + a->AdapterName + "\\Connection";
          if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) == LONG(ERROR_SUCCESS)) {
            LONG r;
            out << "|" << QueryText(key, u"PnPInstanceId", &r);
            RegCloseKey(key);
          }
          out << "\n";
        }
        // Connections() needs COM to be initialized on this thread.
        CoInitialize(nullptr);
        for (const auto& c : Connections()) out << "conn " << c.name << "|" << c.status << "|" << c.media << "\n";
        CoUninitialize();
      },
      &ok);
  // A report that begins with "SKIP" means the namespaces or the sysfs mount could not be set up.
  if (report.rfind("SKIP", 0) == 0) GTEST_SKIP() << report;
  ASSERT_TRUE(ok) << report;
  // lo is left out. v0's alias becomes its description, and both of its addresses are listed. t0,
  // a tap device, has type 6 and a 6-byte address. Each PnP id begins with ROOT\NET\. Connection
  // status and media are printed as numbers, and t0, which was never brought up, gets a status
  // different from v0 and v1.
  EXPECT_EQ(report,
            "rc 0\n"
            "v1|v1|6|6|0.0.0.0/0.0.0.0|gw 0.0.0.0/0.0.0.0|ROOT\\NET\\v1\n"
            "v0|Test NIC|6|6|192.168.50.7/255.255.255.0|192.168.50.9/255.255.255.0|gw 192.168.50.1/255.255.255.255|ROOT\\NET\\v0\n"
            "t0|t0|6|6|10.9.0.2/255.255.0.0|gw 0.0.0.0/0.0.0.0|ROOT\\NET\\t0\n"
            "conn v1|2|3\n"
            "conn v0|2|3\n"
            "conn t0|0|3\n");
}

}  // namespace
