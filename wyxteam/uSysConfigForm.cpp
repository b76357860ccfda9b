/*
 * Builds the configuration dialog in code from a table of rows, each a right-aligned label and an
 * edit. On OK it turns the edits into a new TSysConfig that replaces SysConfig. Number fields go
 * through ParseUInt64/ParseUInt32 behind local wrappers that raise the run-time library's
 * conversion error, so OkBtnClick can show that error and keep the dialog open.
 */
#include "wyxteam/uSysConfigForm.h"

#include "fmx/dialogs.h"
#include "fmx/sysutils.h"
#include "wyxteam/uSysConfig.h"

namespace {

// Row n (counting from 0) sits at y 30 + 48n, so the six rows start at 30, 78, 126, 174, 222 and
// 270, and the last edit ends at 302, above the buttons at 340.
constexpr float kLabelX = 60, kLabelW = 170, kEditX = 240, kEditW = 220, kWideEditW = 400, kRowH = 32;
constexpr float kFirstRowY = 30, kRowStep = 48;

// Strips spaces, tabs, CR and LF from both ends: "  42 " gives "42", and an all-blank text gives
// an empty string, which OkBtnClick counts as not filled.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// The run-time library's conversion error for a text that is no number of the range.
[[noreturn]] void ConvertError(const std::string& text) { throw Exception("“" + text + "”不是有效的整数值"); }

// Takes digits only, as ParseUInt64 requires, so "-1", "4 2" or 18446744073709551616 (one past the
// range) raise instead of returning.
uint64_t ToUInt64(const std::string& text) {
  uint64_t v = 0;
  if (!ParseUInt64(text, v)) ConvertError(text);
  return v;
}

uint32_t ToUInt32(const std::string& text) {
  uint32_t v = 0;
  if (!ParseUInt32(text, v)) ConvertError(text);
  return v;
}

}  // namespace

TLabel* TSysConfigForm::AddLabel(const char* text, float y) {
  auto* l = new TLabel(this);
  l->SetParent(this);
  l->SetBounds(kLabelX, y, kLabelW, kRowH);
  l->TextSettings.Font.Family = "微软雅黑";
  l->TextSettings.Font.Size = 16;
  l->TextSettings.HorzAlign = TTextAlign::Trailing;
  l->SetText(text);
  return l;
}

TSysConfigForm::TSysConfigForm(TComponent* AOwner) : TForm(AOwner) {
  SetCaption("系统配置");
  SetClientSize(712, 400);
  SetBorderStyle(TFmxFormBorderStyle::Single);
  Position = TFormPosition::MainFormCenter;

  struct Row {
    const char* label;
    TEdit** edit;
    const char* text;
    bool wide;
    int tabOrder;
  };
  // Tab order follows these numbers, not the screen: school, host, classroom IP, group-screen ID,
  // group number, and the classroom ID last although it is the third row.
  const Row rows[] = {
      {"学校编号：", &SchoolIdEdit, "10000", false, 0},
      {"中心服务器IP：", &HostEdit, "http://192.168.1.100:8080/", true, 1},
      {"教室ID：", &RoomIdEdit, "10000", false, 5},
      {"教室主屏IP：", &RoomIpEdit, "192.168.", false, 2},
      {"小组屏ID：", &TeamIdEdit, "10000", false, 3},
      {"小组编号：", &TeamNumEdit, "1", false, 4},
  };
  float y = kFirstRowY;
  for (const Row& r : rows) {
    AddLabel(r.label, y);
    auto* e = new TEdit(this);
    e->SetParent(this);
    e->SetBounds(kEditX, y, r.wide ? kWideEditW : kEditW, kRowH);
    e->SetText(r.text);
    e->SetTabOrder(r.tabOrder);
    *r.edit = e;
    y += kRowStep;
  }

  OkBtn = new TButton(this);
  OkBtn->SetParent(this);
  OkBtn->SetText("确定");
  OkBtn->SetBounds(240, 340, 100, 36);
  OkBtn->SetTabOrder(6);
  OkBtn->OnClick = [this](TObject* Sender) { OkBtnClick(Sender); };
  CancelBtn = new TButton(this);
  CancelBtn->SetParent(this);
  CancelBtn->SetText("取消");
  CancelBtn->SetBounds(372, 340, 100, 36);
  CancelBtn->SetTabOrder(7);
  // Cancel closes through its modal result alone, with no handler, so SysConfig stays as it was.
  CancelBtn->ModalResult = mrCancel;

  if (SysConfig) {
    SchoolIdEdit->SetText(std::to_string(SysConfig->FSchoolId));
    HostEdit->SetText(SysConfig->FHost);
    RoomIdEdit->SetText(std::to_string(SysConfig->FRoomId));
    RoomIpEdit->SetText(SysConfig->FRoomIp);
    TeamIdEdit->SetText(std::to_string(SysConfig->FTeamId));
    TeamNumEdit->SetText(std::to_string(SysConfig->FTeamNum));
  }
}

void TSysConfigForm::OkBtnClick(TObject*) {
  for (TEdit* e : {HostEdit, SchoolIdEdit, RoomIpEdit, RoomIdEdit, TeamIdEdit, TeamNumEdit})
    if (Trim(e->Text()).empty()) {
      MessageDlg("信息不完整。", TMsgDlgType::mtError, mbOK);
      return;
    }
  // Everything is parsed before SysConfig changes, so a field that is no number leaves
  // the configuration as it was and the dialog open.
  auto config = std::make_unique<TSysConfig>();
  // The new object starts from the defaults, so title, port, LocalIp and Shadow are not carried
  // over from an earlier SysConfig.
  try {
    config->FHost = Trim(HostEdit->Text());
    config->FSchoolId = ToUInt64(Trim(SchoolIdEdit->Text()));
    config->FRoomId = ToUInt64(Trim(RoomIdEdit->Text()));
    config->FRoomIp = RoomIpEdit->Text();  // as typed
    config->FTeamId = ToUInt64(Trim(TeamIdEdit->Text()));
    config->FTeamNum = ToUInt32(Trim(TeamNumEdit->Text()));
  } catch (const Exception& e) {
    Application->ShowException(e);
    return;
  }
  SysConfig = std::move(config);
  SetModalResult(mrOk);
}
