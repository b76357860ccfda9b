// The configuration dialog under Xvfb: its designed defaults and tab order, the check of
// incomplete and non-numeric input (which leaves SysConfig alone), and the start-up with
// no "Sys.bin" driven by xdotool through the real modal dialog: OK saves the file,
// Cancel leaves the program unconfigured. Also the form helpers of Utils.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../platform/fmx/form_probe.h"
#include "fmx/fmx_testing.h"
#include "fmx/graphics.h"
#include "wyxteam/Utils.h"
#include "wyxteam/uMainDm.h"
#include "wyxteam/uSysConfig.h"
#include "wyxteam/uSysConfigForm.h"

namespace {

namespace fs = std::filesystem;

// xdotool drives the dialog on an X server of this program's own: windows of other tests
// that come and go on a shared server make its searches fail.
[[maybe_unused]] ::testing::Environment* const desktop = ::testing::AddGlobalTestEnvironment(new PrivateDesktop);

class ConfigDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    // The application object is initialised before any test builds a form.
    Application->Initialize();
    dir_ = fs::path(LUMORA_BINARY_DIR) / "config-dialog" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The folder is emptied and recreated so that nothing left by an earlier run of the same test
    // is seen by this one.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    setenv("PROGRAMDATA", dir_.c_str(), 1);
    // Each test starts with no configuration, as an unconfigured program would. Tests that need
    // one create it themselves.
    SysConfig.reset();
  }
  void TearDown() override {
    // The data module is released first, then the configuration. ProcessMessages then drains
    // whatever was queued meanwhile, so none of it reaches the next test's forms.
    MainDm.reset();
    SysConfig.reset();
    Application->ProcessMessages();
  }
  fs::path dir_;
};

// A freshly built dialog is checked for its caption and its 712×400 client size. Each edit's
// default text is checked, and so is the tab order: 0 to 5 across the edits, then 6 for OK and 7
// for Cancel.
TEST_F(ConfigDialog, DesignedDefaultsAndTabOrder) {
  TSysConfigForm f(nullptr);
  EXPECT_EQ(f.Caption(), "系统配置");
  EXPECT_EQ(f.ClientWidth(), 712);
  EXPECT_EQ(f.ClientHeight(), 400);
  struct Case {
    TEdit* edit;
    const char* text;
    int tabOrder;
  };
  // The host edit's default text is not pinned; a null text skips the text check. Below, it only
  // has to be non-empty and wider than the school edit.
  const Case cases[] = {{f.SchoolIdEdit, "10000", 0}, {f.HostEdit, nullptr, 1}, {f.RoomIpEdit, "192.168.", 2},
                        {f.TeamIdEdit, "10000", 3},   {f.TeamNumEdit, "1", 4},   {f.RoomIdEdit, "10000", 5}};
  for (const Case& c : cases) {
    if (c.text) EXPECT_EQ(c.edit->Text(), c.text);
    EXPECT_EQ(c.edit->TabOrder(), c.tabOrder);
  }
  EXPECT_FALSE(f.HostEdit->Text().empty());
  EXPECT_GT(f.HostEdit->Width(), f.SchoolIdEdit->Width());
  EXPECT_EQ(f.OkBtn->TabOrder(), 6);
  EXPECT_EQ(f.CancelBtn->TabOrder(), 7);
  EXPECT_EQ(f.OkBtn->Text(), "确定");
  EXPECT_EQ(f.CancelBtn->Text(), "取消");
}

// Values beyond the signed ranges must be shown as unsigned decimals. 18446744073709551615 is
// 2^64−1 and 9223372036854775808 is 2^63, which signed 64-bit formatting would show as negative;
// 3000000000 is past INT32_MAX.
TEST_F(ConfigDialog, ExistingConfigurationFillsTheEditsUnsigned) {
  SysConfig = std::make_unique<TSysConfig>();
  SysConfig->FSchoolId = 18446744073709551615u;
  SysConfig->FHost = "http://h/";
  SysConfig->FRoomId = 9223372036854775808u;
  SysConfig->FRoomIp = "10.1.1.1";
  SysConfig->FTeamId = 5;
  SysConfig->FTeamNum = 3000000000u;
  TSysConfigForm f(nullptr);
  EXPECT_EQ(f.SchoolIdEdit->Text(), "18446744073709551615");
  EXPECT_EQ(f.HostEdit->Text(), "http://h/");
  EXPECT_EQ(f.RoomIdEdit->Text(), "9223372036854775808");
  EXPECT_EQ(f.RoomIpEdit->Text(), "10.1.1.1");
  EXPECT_EQ(f.TeamIdEdit->Text(), "5");
  EXPECT_EQ(f.TeamNumEdit->Text(), "3000000000");
}

// Each case spoils one edit and presses OK. It expects exactly one message dialog whose text
// starts with the case's message, ModalResult left at mrNone, and SysConfig neither replaced nor
// changed. Blanks of spaces or tabs count as empty. A bad number is quoted back; 4294967296 is
// 2^32, one past the 32-bit group number.
TEST_F(ConfigDialog, IncompleteOrNonNumericInputIsRefusedAndChangesNothing) {
  struct Case {
    const char* name;
    // A pointer to member lets one table name which edit of each freshly built form to spoil.
    TEdit* TSysConfigForm::*edit;
    const char* text;
    const char* message;  // the start of the dialog's text
  };
  const Case cases[] = {
      {"empty host", &TSysConfigForm::HostEdit, "", "信息不完整。"},
      {"blank room address", &TSysConfigForm::RoomIpEdit, "   ", "信息不完整。"},
      {"empty school", &TSysConfigForm::SchoolIdEdit, "", "信息不完整。"},
      {"blank room", &TSysConfigForm::RoomIdEdit, " \t", "信息不完整。"},
      {"empty group screen", &TSysConfigForm::TeamIdEdit, "", "信息不完整。"},
      {"empty group number", &TSysConfigForm::TeamNumEdit, "", "信息不完整。"},
      {"group number not a number", &TSysConfigForm::TeamNumEdit, "abc", "“abc”"},
      {"group number past 32 bits", &TSysConfigForm::TeamNumEdit, "4294967296", "“4294967296”"},
      {"negative school", &TSysConfigForm::SchoolIdEdit, "-1", "“-1”"},
      {"room past 64 bits", &TSysConfigForm::RoomIdEdit, "18446744073709551616", "“18446744073709551616”"},
  };
  // Each case runs without a configuration and with one, so a refused OK is seen to leave an
  // existing SysConfig untouched.
  for (bool configured : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (configured ? " (configured)" : ""));
      SysConfig.reset();
      if (configured) {
        SysConfig = std::make_unique<TSysConfig>();
        SysConfig->FHost = "h";
        SysConfig->FRoomIp = "10.0.0.1";
        SysConfig->FTeamNum = 9;
      }
      // Pointer identity: a refused OK must not put a new object into SysConfig.
      TSysConfig* before = SysConfig.get();
      // This collects the dialogs raised while it lives, read back through Calls() with their
      // kind, text and type.
      fmx_testing::DialogRecorder dialogs;
      TSysConfigForm f(nullptr);
      (f.*c.edit)->SetText(c.text);
      f.OkBtnClick(f.OkBtn);
      auto calls = dialogs.Calls();
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].Kind, "message");
      // rfind with position 0 returning 0 is a starts-with test, so only the start of the dialog
      // text is fixed.
      EXPECT_EQ(calls[0].Text.rfind(c.message, 0), 0u) << "[" << calls[0].Text << "]";
      // Only the incomplete-input message is required to be an error dialog. Messages about bad
      // numbers only need to start with the quoted text.
      if (std::string(c.message) == "信息不完整。") EXPECT_EQ(calls[0].Type, int(TMsgDlgType::mtError));
      EXPECT_EQ(f.ModalResult(), mrNone);
      EXPECT_EQ(SysConfig.get(), before);
      // The group number 9 set above survives the refused OK.
      if (configured) EXPECT_EQ(SysConfig->FTeamNum, 9u);
    }
  }
}

// A complete form replaces SysConfig with a new object. Host, school and room id are trimmed,
// while the room address keeps its spaces. FRoomPort is back to its default 1235 rather than the
// old 4000, and LocalIp is filled. 3000000000 fits the unsigned 32-bit group number.
TEST_F(ConfigDialog, CompleteInputReplacesTheConfiguration) {
  SysConfig = std::make_unique<TSysConfig>();
  SysConfig->FRoomPort = 4000;
  fmx_testing::DialogRecorder dialogs;
  TSysConfigForm f(nullptr);
  f.HostEdit->SetText("  http://c/  ");
  f.SchoolIdEdit->SetText(" 11 ");
  f.RoomIdEdit->SetText("22");
  f.RoomIpEdit->SetText(" 10.0.0.5 ");
  f.TeamIdEdit->SetText("33");
  f.TeamNumEdit->SetText("3000000000");
  f.OkBtnClick(f.OkBtn);
  EXPECT_TRUE(dialogs.Calls().empty());
  EXPECT_EQ(f.ModalResult(), mrOk);
  ASSERT_TRUE(SysConfig);
  EXPECT_EQ(SysConfig->FHost, "http://c/");
  EXPECT_EQ(SysConfig->FSchoolId, 11u);
  EXPECT_EQ(SysConfig->FRoomId, 22u);
  EXPECT_EQ(SysConfig->FRoomIp, " 10.0.0.5 ");  // as typed
  EXPECT_EQ(SysConfig->FTeamId, 33u);
  EXPECT_EQ(SysConfig->FTeamNum, 3000000000u);
  EXPECT_EQ(SysConfig->FRoomPort, 1235);  // a new configuration with its defaults
  EXPECT_FALSE(SysConfig->LocalIp.empty());
}

// Clicks at a place of the dialog. Windows of other tests may have been mapped over it
// since: it is raised first.
void ClickAt(const std::string& w, int x, int y) {
  // One xdotool run raises the window, moves the pointer relative to it and clicks button 1. A
  // nonzero exit fails the test through ASSERT, which returns from this void helper.
  ASSERT_EQ(RunTool({"xdotool", "windowraise", w, "mousemove", "--window", w, std::to_string(x), std::to_string(y),
                     "click", "1"}),
            0);
}

// Clicks into an edit of the dialog (its designed place) and replaces its text.
void TypeInto(const std::string& w, int row, const std::string& text) {
  // Edits lie at y = 30 + 48·row + 16 in the window, for example 94 for row 1 and 286 for row 5; x
  // = 300 falls inside them.
  ClickAt(w, 300, 30 + 48 * row + 16);
  // Ctrl+A then BackSpace clears whatever the edit held. --clearmodifiers keeps held modifier keys
  // from changing the keystrokes, and --sync waits until focus has arrived.
  ASSERT_EQ(RunTool({"xdotool", "windowfocus", "--sync", w, "key", "--clearmodifiers", "ctrl+a", "BackSpace"}), 0);
  // An empty text skips typing and leaves the edit cleared.
  if (!text.empty()) ASSERT_EQ(RunTool({"xdotool", "windowfocus", "--sync", w, "type", "--delay", "20", text}), 0);
}

// --sync makes xdotool wait until a visible window titled exactly 系统配置 exists, and stoul reads the
// window id from its output. A failed search gives 0, which callers assert against.
unsigned long FindDialog() {
  std::string out;
  if (RunTool({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^系统配置$"}, &out) != 0) return 0;
  return std::stoul(out);
}

// Building MainDm with no Sys.bin in the fresh data folder runs the configuration dialog. A second
// thread plays the user: it clears the host, presses OK at (290,358), then waits for the refusal.
// It then fills host, room address (row 3) and group number (row 5) and presses OK again. The
// school, left alone, keeps its default 10000 in the saved file.
TEST_F(ConfigDialog, StartWithoutSysBinAsksAndSavesWhatWasEntered) {
  fmx_testing::DialogRecorder dialogs;
  std::atomic<bool> refused{false};
  std::thread user([&] {
    unsigned long xid = FindDialog();
    ASSERT_NE(xid, 0u);
    std::string w = std::to_string(xid);
    TypeInto(w, 1, "");  // the host left empty first
    ClickAt(w, 290, 358);
    // The wait is bounded to 500 × 10 ms. refused then records whether the refusal dialog arrived
    // in time.
    for (int i = 0; i < 500 && dialogs.Calls().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    refused = !dialogs.Calls().empty();
    TypeInto(w, 1, "http://centre/");
    TypeInto(w, 3, "127.0.0.1");
    TypeInto(w, 5, "12");
    ClickAt(w, 290, 358);
  });
  // The constructor returns only after the dialog has closed, so the user thread works against the
  // running modal loop.
  MainDm = std::make_unique<TMainDm>();  // runs the dialog's modal loop
  user.join();
  EXPECT_TRUE(refused);
  ASSERT_FALSE(dialogs.Calls().empty());
  EXPECT_EQ(dialogs.Calls()[0].Text, "信息不完整。");
  ASSERT_TRUE(SysConfig);
  // A link exists once the program has been configured.
  EXPECT_TRUE(MainDm->HasLink());
  // The file is read back from disk rather than trusting the in-memory object, proving that OK
  // saved it.
  TSysConfig saved(SysConfigPath());
  EXPECT_EQ(saved.FHost, "http://centre/");
  EXPECT_EQ(saved.FRoomIp, "127.0.0.1");
  EXPECT_EQ(saved.FTeamNum, 12u);
  EXPECT_EQ(saved.FSchoolId, 10000u);
}

// Cancel sits at (422,358). After it, construction ends with no configuration, no link and no file
// written.
TEST_F(ConfigDialog, CancelledDialogLeavesTheProgramUnconfigured) {
  std::thread user([&] {
    unsigned long xid = FindDialog();
    ASSERT_NE(xid, 0u);
    ClickAt(std::to_string(xid), 422, 358);
  });
  MainDm = std::make_unique<TMainDm>();
  user.join();
  EXPECT_FALSE(SysConfig);
  EXPECT_FALSE(MainDm->HasLink());
  EXPECT_FALSE(fs::exists(SysConfigPath()));
}

// A PNG registered under a resource name loads with its 24×16 size, and loading an unregistered
// name throws Exception.
TEST_F(ConfigDialog, BitmapFromAResourceAndAppWindow) {
  std::string png = MakePng("wyx-res.png", "color=c=red:s=24x16");
  std::ifstream f(png, std::ios::binary);
  // static keeps the bytes for the rest of the program, so the pointer given to RegisterResource
  // stays valid whatever is kept of it.
  static std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  fmx::RegisterResource("WYX_TEST_IMAGE", reinterpret_cast<const uint8_t*>(data.data()), data.size());
  TBitmap b;
  LoadFromResource(&b, "WYX_TEST_IMAGE");
  EXPECT_EQ(b.Width(), 24);
  EXPECT_EQ(b.Height(), 16);
  EXPECT_THROW(LoadFromResource(&b, "WYX_NO_SUCH_IMAGE"), Exception);

  // A tool window has no taskbar entry until it gets the app-window style.
  for (bool appWindow : {false, true}) {
    SCOPED_TRACE(appWindow);
    TForm form(nullptr);
    form.SetCaption(UniqueTitle("wyx-appwindow"));
    form.SetShowInTaskbar(false);
    // With ShowInTaskbar false, _NET_WM_STATE must lack SKIP_TASKBAR exactly when SetAppWindow was
    // applied.
    if (appWindow) SetAppWindow(&form);
    unsigned long xid = ShowAndFind(form);
    ASSERT_NE(xid, 0u);
    std::string state;
    RunTool({"xprop", "-id", std::to_string(xid), "_NET_WM_STATE"}, &state);
    EXPECT_EQ(state.find("SKIP_TASKBAR") == std::string::npos, appWindow) << state;
  }
}

}  // namespace
