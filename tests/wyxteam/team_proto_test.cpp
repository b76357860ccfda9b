// The message classes on wire bytes: what each encodes to, and how bodies decode,
// including bodies that are malformed or carry fields of the wrong wire type.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "hex_util.h"
#include "wyxteam/uTeamProto.h"

namespace {

// This builds a heap-owned group for pushing onto a Teams() list.
std::unique_ptr<TTeamPb> Team(int32_t num, const std::string& ip) {
  auto t = std::make_unique<TTeamPb>();
  t->Num = num;
  t->Ip = ip;
  return t;
}

// Expected bytes follow the protobuf wire format, where each tag byte is field<<3 | wire type. For
// the login request, 10 80 0F is field 2 = 0 + 0x0F·128 = 1920, and 18 B8 08 is 0x38 + 8·128 =
// 1080. Zero and empty fields are still written (08 00 12 00). Ids go out unpacked, one 10 tag
// each, and −1 becomes a ten-byte sign-extended varint.
TEST(TeamProto, EncodesEveryFieldInFieldOrder) {
  struct Case {
    const char* name;
    std::function<TBytes()> encode;
    const char* bytes;
  };
  const Case cases[] = {
      {"login request",
       [] {
         TTeamLoginReq m;
         m.Num = 3, m.W = 1920, m.H = 1080;
         return m.Encode();
       },
       "08 03 10 80 0F 18 B8 08"},
      {"zero group with empty address keeps both fields", [] { return TTeamPb().Encode(); }, "08 00 12 00"},
      {"status with unpacked ids",
       [] {
         TTeamScreenStatusPb m;
         m.Mode = 3, m.Ids = {2, 5};
         return m.Encode();
       },
       "08 03 10 02 10 05"},
      {"status with a team",
       [] {
         TTeamScreenStatusPb m;
         m.Mode = 1;
         m.Teams().push_back(Team(2, "a"));
         return m.Encode();
       },
       "08 01 1A 05 08 02 12 01 61"},
      {"empty status request", [] { return TTeamScreenStatusReq().Encode(); }, ""},
      {"an empty status is still written once", [] { return TPushTeamScreenStatus().Encode(); }, "0A 02 08 00"},
      {"status response", [] {
         TTeamScreenStatusRes m;
         m.Status().Mode = 2;
         m.Status().Ids = {-1};
         return m.Encode();
       },
       "0A 0D 08 02 10 FF FF FF FF FF FF FF FF FF 01"},
      {"group list in list order",
       [] {
         TPushTeamScreen m;
         m.Teams().push_back(Team(2, ""));
         m.Teams().push_back(Team(1, "b"));
         return m.Encode();
       },
       "0A 04 08 02 12 00 0A 05 08 01 12 01 62"},
      {"error body", [] {
         TSTCException m;
         m.Cmd = 1, m.EType = 2, m.Params = {"x", ""};
         return m.Encode();
       },
       "08 01 10 02 1A 01 78 1A 00"},
      {"login response", [] {
         TTeamLoginRes m;
         m.Num = 9;
         return m.Encode();
       },
       "08 09"},
  };
  for (const Case& c : cases) EXPECT_EQ(HexText(c.encode()), c.bytes) << c.name;
}

// Ids decode packed (tag 12 with a length) and unpacked (tag 10), even mixed in one body, appended
// in order of appearance. In "12 0B", eleven bytes hold 7 and the ten-byte −1.
TEST(TeamProto, IdsDecodePackedUnpackedAndMixed) {
  struct Case {
    const char* bytes;
    std::vector<int32_t> ids;
  };
  const Case cases[] = {
      {"12 02 02 05", {2, 5}},
      {"10 02 10 05", {2, 5}},
      {"10 01 12 02 02 03 10 04", {1, 2, 3, 4}},
      {"12 00", {}},
      {"12 0B 07 FF FF FF FF FF FF FF FF FF 01", {7, -1}},
      // Ids as fixed32 or fixed64 are the wrong wire type: skipped.
      {"15 01 00 00 00 11 01 00 00 00 00 00 00 00 10 09", {9}},
  };
  for (const Case& c : cases) {
    TTeamScreenStatusPb m;
    m.Decode(HexBytes(c.bytes));
    EXPECT_EQ(m.Ids, c.ids) << c.bytes;
  }
}

// Tag 0A is field 1 length-delimited and 10 is field 2 as a varint, which are the reverse of
// TTeamPb's types.
TEST(TeamProto, FieldsOfTheWrongWireTypeAreSkippedAsUnknown) {
  // Field 1 as a string and field 2 as a varint: neither may land in Num or Ip.
  TTeamPb team;
  team.Num = 4, team.Ip = "keep";
  team.Decode(HexBytes("0A 01 41 10 05"));
  EXPECT_EQ(team.Num, 4);
  EXPECT_EQ(team.Ip, "keep");

  // Teams as a varint, Status as a fixed32, Params as a varint.
  TPushTeamScreen push;
  // "08" is field 1 as a varint, "0D" field 1 as a fixed32, and "18 05" field 3 as a varint. All
  // of these are skipped, while "1A 01 61" still adds the parameter "a".
  push.Decode(HexBytes("08 07"));
  EXPECT_TRUE(push.Teams().empty());
  TPushTeamScreenStatus status;
  status.Decode(HexBytes("0D 01 02 03 04"));
  EXPECT_EQ(status.Status().Mode, 0);
  TSTCException error;
  error.Decode(HexBytes("18 05 1A 01 61"));
  EXPECT_EQ(error.Params, std::vector<std::string>{"a"});
}

TEST(TeamProto, EmptyBodyDecodesToZerosAndEmptyLists) {
  TSTCException e;
  e.Decode({});
  EXPECT_EQ(e.Cmd, 0);
  EXPECT_TRUE(e.Params.empty());
  TPushTeamScreenStatus s;
  s.Decode({});
  EXPECT_EQ(s.Status().Mode, 0);
  EXPECT_TRUE(s.Status().Ids.empty());
  EXPECT_TRUE(s.Status().Teams().empty());
  TTeamScreenStatusReq q;
  // "FF FF" would be an incomplete varint for other messages, yet no error is expected here.
  q.Decode(HexBytes("FF FF"));  // ignored whatever it holds
}

// 0x4D is field 9 as a fixed32 and is skipped. Wire types 3 and 4 (0x4B, 0x4C) raise. So do a
// varint cut short, a length of 5 with one byte left, and tag 00, which is field number 0.
TEST(TeamProto, UnknownFieldsAreSkippedAndUnsupportedWireTypesRaise) {
  TTeamLoginReq m;
  m.Decode(HexBytes("4D 01 02 03 04 08 03"));  // field 9, fixed32
  EXPECT_EQ(m.Num, 3);

  struct Case {
    const char* bytes;
    const char* error;
  };
  const Case cases[] = {
      {"4B 08 01 4C", "不支持的 wire type 3"},
      {"08 03 4C", "不支持的 wire type 4"},
      {"08 03 10", "varint 数据不完整"},
      {"12 05 41", "length-delimited 数据越界"},
      {"00", "无效的字段编号"},
  };
  for (const Case& c : cases) {
    TTeamLoginReq r;
    try {
      r.Decode(HexBytes(c.bytes));
      ADD_FAILURE() << c.bytes << ": no error";
    } catch (const EProtoBufError& e) {
      EXPECT_EQ(e.Message(), c.error) << c.bytes;
    }
  }
}

// A decode that fails leaves in place everything it had already stored.
TEST(TeamProto, AFailedDecodeKeepsWhatWasReadBefore) {
  // The second group's body is cut short: the first stays, the broken one is dropped.
  TPushTeamScreen m;
  EXPECT_THROW(m.Decode(HexBytes("0A 05 08 01 12 01 61 0A 02 12 05")), EProtoBufError);
  ASSERT_EQ(m.Teams().size(), 1u);
  EXPECT_EQ(m.Teams()[0]->Ip, "a");

  TTeamScreenStatusPb s;
  // The packed run of length 2 holds 05 and 80, whose continuation bit asks for a byte past the
  // run.
  EXPECT_THROW(s.Decode(HexBytes("08 02 12 02 05 80")), EProtoBufError);  // packed run ends inside a varint
  EXPECT_EQ(s.Mode, 2);
}

// Repeated occurrences of the nested status merge: Mode is overwritten to 2 while Ids append.
// Likewise Cmd ends as the last value, 6, and Params collect "a" and "b".
TEST(TeamProto, RepeatedOccurrencesAppendAndScalarsOverwrite) {
  TPushTeamScreenStatus m;
  m.Decode(HexBytes("0A 04 08 01 10 01  0A 04 08 02 10 02"));
  EXPECT_EQ(m.Status().Mode, 2);
  EXPECT_EQ(m.Status().Ids, (std::vector<int32_t>{1, 2}));

  TSTCException e;
  e.Decode(HexBytes("1A 01 61 08 05 1A 01 62 08 06"));
  EXPECT_EQ(e.Cmd, 6);
  EXPECT_EQ(e.Params, (std::vector<std::string>{"a", "b"}));
}

// Each class reference is a factory, and calling it returns a new message of that class with empty
// lists.
TEST(TeamProto, ClassReferencesMakeFreshMessagesOfTheirClass) {
  TTeamMsgClass classes[] = {TeamMsgClassOf<TTeamLoginRes>(), TeamMsgClassOf<TPushTeamScreen>(),
                             TeamMsgClassOf<TPushTeamScreenStatus>()};
  EXPECT_NE(dynamic_cast<TTeamLoginRes*>(classes[0]().get()), nullptr);
  EXPECT_NE(dynamic_cast<TPushTeamScreen*>(classes[1]().get()), nullptr);
  auto status = classes[2]();
  auto* push = dynamic_cast<TPushTeamScreenStatus*>(status.get());
  ASSERT_NE(push, nullptr);
  EXPECT_TRUE(push->Status().Teams().empty());

  // ERR_UNKNOWN_COMMAND carries code 90000, and the message is kept verbatim, including the
  // literal backslash and n written as "\\n".
  TWyxException ex(ERR_UNKNOWN_COMMAND, "未知的指令\\n");
  EXPECT_EQ(ex.Code, 90000);
  EXPECT_EQ(ex.Message(), "未知的指令\\n");
}

}  // namespace
