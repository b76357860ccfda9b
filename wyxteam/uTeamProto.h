// The bodies of the group protocol: one class per message, each encoding and decoding
// itself with the codec of uProtoBuf. The link creates messages through class references
// (TTeamMsgClass), so a handler table can name the class a command's body decodes into.
//
// Encoding writes every field in field-number order, also zeros and empty strings.
// Decoding recognises fields by number and wire type: a known number with another wire
// type is skipped like an unknown field, as protobuf does. Repeated fields and embedded
// messages append to what the object holds; a later scalar overwrites an earlier one.
// A malformed body raises EProtoBufError and leaves the object partly filled.
//
// Threads: a message belongs to whoever created it; none is shared.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "wyxteam/uProtoBuf.h"

// Command codes of the group protocol and the response statuses.
inline constexpr int32_t CMD_HEARTBEAT = 100000;
inline constexpr int32_t CMD_TEAM_LOGIN = 701001;
inline constexpr int32_t CMD_PUSH_TEAM_SCREEN = 702001;
inline constexpr int32_t CMD_PUSH_TEAM_SCREEN_STATUS = 703001;
inline constexpr int32_t CMD_GET_TEAM_SCREEN_STATUS = 703002;
inline constexpr int32_t STATUS_OK = 0;
inline constexpr int32_t STATUS_ERROR = 101000;
inline constexpr int32_t ERR_UNKNOWN_COMMAND = 90000;

class TTeamMsg {
 public:
  virtual ~TTeamMsg() = default;
  // The body: the fields written by EncodeTo into a fresh writer.
  virtual TBytes Encode() const;
  // Writes every field in field-number order; the base class has none.
  virtual void EncodeTo(TProtoBufWriter& W) const { (void)W; }
  // Reads a body into the fields; the base class ignores it.
  virtual void Decode(std::span<const uint8_t> Data) { (void)Data; }
};

// A class reference: makes a new, empty message of the class it names.
using TTeamMsgClass = std::unique_ptr<TTeamMsg> (*)();

template <class T>
constexpr TTeamMsgClass TeamMsgClassOf() {
  return []() -> std::unique_ptr<TTeamMsg> { return std::make_unique<T>(); };
}

// The body of every response with status STATUS_ERROR.
class TSTCException : public TTeamMsg {
 public:
  int32_t Cmd = 0;    // the command the error belongs to
  int32_t EType = 0;  // error code
  std::vector<std::string> Params;

  void EncodeTo(TProtoBufWriter& W) const override;
  void Decode(std::span<const uint8_t> Data) override;
};

class TTeamLoginReq : public TTeamMsg {
 public:
  int32_t Num = 0;  // group number
  int32_t W = 0;    // screen width
  int32_t H = 0;    // screen height

  void EncodeTo(TProtoBufWriter& W) const override;
  void Decode(std::span<const uint8_t> Data) override;
};

class TTeamLoginRes : public TTeamMsg {
 public:
  int32_t Num = 0;

  void EncodeTo(TProtoBufWriter& W) const override;
  void Decode(std::span<const uint8_t> Data) override;
};

// One group: its number and its screen's address.
class TTeamPb : public TTeamMsg {
 public:
  int32_t Num = 0;
  std::string Ip;

  void EncodeTo(TProtoBufWriter& W) const override;
  void Decode(std::span<const uint8_t> Data) override;
};

using TTeamPbList = std::vector<std::unique_ptr<TTeamPb>>;

class TTeamScreenStatusPb : public TTeamMsg {
 public:
  int32_t Mode = 0;          // screen mode
  std::vector<int32_t> Ids;  // group numbers; written unpacked, read packed or not
  TTeamPbList& Teams() { return FTeams; }
  const TTeamPbList& Teams() const { return FTeams; }

  void EncodeTo(TProtoBufWriter& W) const override;
  void Decode(std::span<const uint8_t> Data) override;

 private:
  TTeamPbList FTeams;  // owns its items
};

// Pushed by the classroom host: the group list.
class TPushTeamScreen : public TTeamMsg {
 public:
  TTeamPbList& Teams() { return FTeams; }
  const TTeamPbList& Teams() const { return FTeams; }

  void EncodeTo(TProtoBufWriter& W) const override;
  void Decode(std::span<const uint8_t> Data) override;

 private:
  TTeamPbList FTeams;
};

// A body whose one field is an embedded screen status (field 1, always written).
class TTeamStatusMsg : public TTeamMsg {
 public:
  TTeamScreenStatusPb& Status() { return FStatus; }
  const TTeamScreenStatusPb& Status() const { return FStatus; }

  void EncodeTo(TProtoBufWriter& W) const override;
  void Decode(std::span<const uint8_t> Data) override;

 private:
  TTeamScreenStatusPb FStatus;
};

// Pushed by the classroom host: the screen status.
class TPushTeamScreenStatus : public TTeamStatusMsg {};

// Asks for the screen status; its body is empty.
class TTeamScreenStatusReq : public TTeamMsg {};

// The answer to TTeamScreenStatusReq.
class TTeamScreenStatusRes : public TTeamStatusMsg {};

// A protocol error of the link, with its code (ERR_UNKNOWN_COMMAND...). Messages are
// UTF-8; a "\n" in them is the two characters backslash and n.
class TWyxException : public std::runtime_error {
 public:
  TWyxException(int32_t ACode, const std::string& AMsg) : std::runtime_error(AMsg), Code(ACode) {}
  std::string Message() const { return what(); }
  int32_t Code;
};
