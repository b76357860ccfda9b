/*
 * Encodes and decodes the group protocol's bodies over the uProtoBuf writer and reader. Encode
 * gives each message a fresh writer, and the message's EncodeTo writes the fields. Each Decode
 * reads tags until ReadTag answers false and dispatches on the field number, leaving the wire-type
 * check to shared readers that skip a mismatch. Lists of groups are written as embedded messages
 * one after another under the same field number. They are read back by decoding each payload into
 * a new TTeamPb.
 */
#include "wyxteam/uTeamProto.h"

TBytes TTeamMsg::Encode() const {
  TProtoBufWriter w;
  EncodeTo(w);
  return w.ToBytes();
}

namespace {

constexpr int32_t kVarint = 0;
constexpr int32_t kLengthDelimited = 2;

// Field readers shared by the messages: each reads the value when the wire type is the
// field's own, and otherwise skips the field as unknown.
void ReadInt32Field(TProtoBufReader& R, int32_t WireType, int32_t& Out) {
  // Wire type 0 is a varint; any other type at this field number is skipped, so the reader stays
  // aligned with the next tag.
  if (WireType == kVarint)
    Out = R.ReadInt32();
  else
    R.SkipField(WireType);
}

void ReadStringField(TProtoBufReader& R, int32_t WireType, std::string& Out) {
  if (WireType == kLengthDelimited)
    Out = R.ReadString();
  else
    R.SkipField(WireType);
}

void ReadTeamField(TProtoBufReader& R, int32_t WireType, TTeamPbList& Teams) {
  if (WireType != kLengthDelimited) {
    R.SkipField(WireType);
    return;
  }
  std::span<const uint8_t> payload = R.ReadBytesView();
  auto team = std::make_unique<TTeamPb>();
  team->Decode(payload);  // a failure frees the new item and goes on
  // The item is appended only once its Decode has returned, so a payload that raises adds no
  // group.
  Teams.push_back(std::move(team));
}

// An embedded message: the same bytes as WriteBytesField of its Encode, written in place.
void WriteEmbedded(TProtoBufWriter& W, int32_t Field, const TTeamMsg& Msg) {
  // The mark from BeginNested goes to EndNested after the message's fields, so nested writes must
  // pair in this order.
  size_t mark = W.BeginNested(Field);
  Msg.EncodeTo(W);
  W.EndNested(mark);
}

void WriteTeams(TProtoBufWriter& W, int32_t Field, const TTeamPbList& Teams) {
  for (const auto& team : Teams) WriteEmbedded(W, Field, *team);
}

}  // namespace

// ---- TSTCException ---------------------------------------------------------------------

void TSTCException::EncodeTo(TProtoBufWriter& w) const {
  w.WriteInt32Field(1, Cmd);
  w.WriteInt32Field(2, EType);
  // Each parameter is its own field-3 entry; an empty list writes none, and Decode appends them in
  // the order they are read.
  for (const auto& p : Params) w.WriteStringField(3, p);
}

void TSTCException::Decode(std::span<const uint8_t> Data) {
  TProtoBufReader r(Data);
  int32_t field, wireType;
  while (r.ReadTag(field, wireType)) {
    switch (field) {
      case 1: ReadInt32Field(r, wireType, Cmd); break;
      case 2: ReadInt32Field(r, wireType, EType); break;
      case 3:
        if (wireType == kLengthDelimited)
          Params.push_back(r.ReadString());
        else
          r.SkipField(wireType);
        break;
      default: r.SkipField(wireType);
    }
  }
}

// ---- login -----------------------------------------------------------------------------

void TTeamLoginReq::EncodeTo(TProtoBufWriter& w) const {
  w.WriteInt32Field(1, Num);
  w.WriteInt32Field(2, W);
  w.WriteInt32Field(3, H);
}

void TTeamLoginReq::Decode(std::span<const uint8_t> Data) {
  TProtoBufReader r(Data);
  int32_t field, wireType;
  while (r.ReadTag(field, wireType)) {
    switch (field) {
      case 1: ReadInt32Field(r, wireType, Num); break;
      case 2: ReadInt32Field(r, wireType, W); break;
      case 3: ReadInt32Field(r, wireType, H); break;
      default: r.SkipField(wireType);
    }
  }
}

void TTeamLoginRes::EncodeTo(TProtoBufWriter& w) const {
  w.WriteInt32Field(1, Num);
}

void TTeamLoginRes::Decode(std::span<const uint8_t> Data) {
  TProtoBufReader r(Data);
  int32_t field, wireType;
  while (r.ReadTag(field, wireType)) {
    if (field == 1)
      ReadInt32Field(r, wireType, Num);
    else
      r.SkipField(wireType);
  }
}

// ---- TTeamPb ---------------------------------------------------------------------------

void TTeamPb::EncodeTo(TProtoBufWriter& w) const {
  w.WriteInt32Field(1, Num);
  w.WriteStringField(2, Ip);
}

void TTeamPb::Decode(std::span<const uint8_t> Data) {
  TProtoBufReader r(Data);
  int32_t field, wireType;
  while (r.ReadTag(field, wireType)) {
    switch (field) {
      case 1: ReadInt32Field(r, wireType, Num); break;
      case 2: ReadStringField(r, wireType, Ip); break;
      default: r.SkipField(wireType);
    }
  }
}

// ---- TTeamScreenStatusPb ---------------------------------------------------------------

void TTeamScreenStatusPb::EncodeTo(TProtoBufWriter& w) const {
  w.WriteInt32Field(1, Mode);
  for (int32_t id : Ids) w.WriteInt32Field(2, id);
  // Groups follow as field-3 embedded messages, after Mode and the ids.
  WriteTeams(w, 3, FTeams);
}

void TTeamScreenStatusPb::Decode(std::span<const uint8_t> Data) {
  TProtoBufReader r(Data);
  int32_t field, wireType;
  while (r.ReadTag(field, wireType)) {
    switch (field) {
      case 1: ReadInt32Field(r, wireType, Mode); break;
      case 2:
        if (wireType == kLengthDelimited) {
          // Packed: a run of varints. Every varint ends in one byte below 128, so
          // counting those sizes the array once.
          std::span<const uint8_t> payload = r.ReadBytesView();
          size_t count = 0;
          // For example, a payload of bytes 0x96 0x01 0x05 has two bytes below 128, so room for
          // two ids is reserved and 150 and 5 are read.
          for (uint8_t b : payload) count += b < 128;
          Ids.reserve(Ids.size() + count);
          TProtoBufReader packed(payload);
          while (!packed.Eof()) Ids.push_back(packed.ReadInt32());
        } else if (wireType == kVarint) {
          // An unpacked id arrives as one varint per field-2 entry and is appended, so both forms
          // may mix in one body.
          Ids.push_back(r.ReadInt32());
        } else {
          r.SkipField(wireType);
        }
        break;
      case 3: ReadTeamField(r, wireType, FTeams); break;
      default: r.SkipField(wireType);
    }
  }
}

// ---- TPushTeamScreen -------------------------------------------------------------------

void TPushTeamScreen::EncodeTo(TProtoBufWriter& w) const {
  // Field 1 repeats once per group; an empty list gives an empty body.
  WriteTeams(w, 1, FTeams);
}

void TPushTeamScreen::Decode(std::span<const uint8_t> Data) {
  TProtoBufReader r(Data);
  int32_t field, wireType;
  while (r.ReadTag(field, wireType)) {
    if (field == 1)
      ReadTeamField(r, wireType, FTeams);
    else
      r.SkipField(wireType);
  }
}

// ---- bodies holding one screen status --------------------------------------------------

void TTeamStatusMsg::EncodeTo(TProtoBufWriter& w) const {
  // Written even when Mode is 0 and the lists are empty, so the body always carries field 1.
  WriteEmbedded(w, 1, FStatus);
}

void TTeamStatusMsg::Decode(std::span<const uint8_t> Data) {
  TProtoBufReader r(Data);
  int32_t field, wireType;
  while (r.ReadTag(field, wireType)) {
    // Every field-1 occurrence decodes into the same FStatus, so a repeated status overwrites Mode
    // and appends to the ids and groups; any other field or wire type is skipped.
    if (field == 1 && wireType == kLengthDelimited)
      FStatus.Decode(r.ReadBytesView());
    else
      r.SkipField(wireType);
  }
}
