// The group screen's configuration: school, room, group and the classroom host, kept in
// "Sys.bin" (an XML document whose root element carries the values as attributes) in the
// data folder, and the computer's own IPv4 address.
//
// Threads: SysConfig is set on the UI thread at start-up (file or dialog) before the
// link's threads exist, and only read afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class TSysConfig {
 public:
  // Defaults: Shadow true, LocalIp from GetLocalIp, port 1235, everything else empty or 0.
  TSysConfig();
  // The defaults, then the file's attributes. Raises std::runtime_error naming the file
  // when it cannot be read or is not well-formed XML.
  explicit TSysConfig(const std::string& FileName);

  // A new document with the root "wyxTeam" and the attributes title, host, school,
  // roomId, roomIp, teamId, teamNum in this order, replacing the file. Numbers are
  // written unsigned, so they read back whole. Raises std::runtime_error on failure.
  void Save(const std::string& FileName) const;

  const std::string& SchoolTitle() const { return FSchoolTitle; }
  const std::string& Host() const { return FHost; }
  uint64_t SchoolId() const { return FSchoolId; }
  uint64_t RoomId() const { return FRoomId; }
  const std::string& RoomIp() const { return FRoomIp; }
  uint16_t RoomPort() const { return FRoomPort; }
  uint64_t TeamId() const { return FTeamId; }
  uint32_t TeamNum() const { return FTeamNum; }

  std::string FSchoolTitle;
  std::string FHost;        // central server address
  uint64_t FSchoolId = 0;
  uint64_t FRoomId = 0;
  std::string FRoomIp;      // the classroom host, the link's peer
  uint16_t FRoomPort = 1235;
  uint64_t FTeamId = 0;
  uint32_t FTeamNum = 0;    // group number
  std::string LocalIp;      // own IPv4 address, "0.0.0.0" when none was found
  bool Shadow = true;       // only read from the file; nothing uses it
};

// The configuration of this program; null until "Sys.bin" is loaded or the dialog is
// confirmed.
extern std::unique_ptr<TSysConfig> SysConfig;

// The path of "Sys.bin" in the data folder "Lumora/Team".
std::string SysConfigPath();

// The computer's IPv4 address: the first address other than 0.0.0.0 of the first
// Ethernet or wireless adapter that has a gateway; "0.0.0.0" when there is none.
std::string GetLocalIp();

// Decimal texts of "Sys.bin" and of the dialog. Digits only (no sign, no blanks); false
// when the text is not one or does not fit.
bool ParseUInt64(const std::string& Text, uint64_t& Value);
bool ParseUInt32(const std::string& Text, uint32_t& Value);
