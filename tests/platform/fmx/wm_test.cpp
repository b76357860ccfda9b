// Forms as windows other processes reach: the window-message client wmsg, a separate
// process, finds a form by class and title, and a window procedure installed by
// subclassing, as the programs' main forms do, answers it.
#include "fmx/forms.h"
#include "fmx/platform_win.h"
#include "form_probe.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>

namespace {

[[maybe_unused]] ::testing::Environment* const desktop = ::testing::AddGlobalTestEnvironment(new PrivateDesktop);

const std::string kWmsg = std::string(LUMORA_BIN_DIR) + "/wmsg";

// Runs wmsg while this process's UI loop answers; its last JSON line.
nlohmann::json Wmsg(std::vector<std::string> args, int* status = nullptr) {
  args.insert(args.begin(), kWmsg);
  std::string out;
  int rc = RunToolPumping(args, "", &out);
  if (status) *status = rc;
  size_t end = out.find_last_not_of('\n');
  size_t start = end == std::string::npos ? std::string::npos : out.rfind('\n', end);
  std::string last = end == std::string::npos ? "" : out.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
  return nlohmann::json::parse(last, nullptr, false);
}

std::string Hex(HWND hwnd) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(hwnd)));
  return buf;
}

constexpr UINT WM_PROBE_CMD = WM_USER + 100;

// Subclasses its window the way the programs' main forms do: a thunk bound to WndProc,
// the previous procedure kept and put back.
class TProbeForm : public TForm {
 public:
  explicit TProbeForm(TComponent* owner) : TForm(owner) { SetCaption("ProbeForm"); }
  ~TProbeForm() override {
    if (HandleAllocated()) DestroyHandle();
  }
  std::vector<UINT> seen;
  bool allowClose = true;

  void CreateHandle() override {
    TForm::CreateHandle();
    stub_ = MakeObjectInstance([this](TMessage& m) { WndProc(m); });
    old_ = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(FormToHWND(this), GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(stub_)));
  }
  void DestroyHandle() override {
    if (HWND hwnd = FormToHWND(this)) SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(old_));
    FreeObjectInstance(stub_);
    TForm::DestroyHandle();
  }
  virtual void WndProc(TMessage& m) {
    seen.push_back(m.Msg);
    if (m.Msg == WM_PROBE_CMD) {
      m.Result = LRESULT(m.WParam) * 2 + m.LParam;
      return;
    }
    m.Result = CallWindowProcW(old_, FormToHWND(this), m.Msg, m.WParam, m.LParam);
  }

 private:
  WNDPROC stub_ = nullptr;
  WNDPROC old_ = nullptr;
};

class WindowMessageTest : public FormsTest {};

TEST_F(WindowMessageTest, AnotherProcessFindsTheFormByClassAndTitle) {
  TProbeForm* form = nullptr;
  Application->CreateForm(form);  // makes the window; the form stays hidden
  HWND hwnd = FormToHWND(form);
  ASSERT_NE(hwnd, nullptr);
  EXPECT_EQ(form->WindowClassName(), "FMTProbeForm");

  struct Lookup {
    std::vector<std::string> args;
    bool found;
  };
  const Lookup lookups[] = {
      {{"--class", "FMTProbeForm", "--title", "ProbeForm"}, true},
      {{"--class", "FMTProbeForm"}, true},
      {{"--title", "ProbeForm"}, true},
      {{"--class", "FMTProbeForm", "--title", "OtherForm"}, false},
      {{"--class", "FMTZenfaForm"}, false},
  };
  for (auto& l : lookups) {
    std::vector<std::string> args{"find"};
    args.insert(args.end(), l.args.begin(), l.args.end());
    int status = -1;
    nlohmann::json j = Wmsg(args, &status);
    EXPECT_EQ(status == 0, l.found) << nlohmann::json(l.args).dump();
    if (l.found) EXPECT_EQ(j.value("hwnd", ""), Hex(hwnd)) << nlohmann::json(l.args).dump();
  }
  EXPECT_EQ(FindWindowW(u"FMTProbeForm", u"ProbeForm"), hwnd);
  EXPECT_EQ(FindFormByHWND(hwnd), form);

  // Visibility and title follow the form.
  EXPECT_FALSE(IsWindowVisible(hwnd));
  form->Show();
  EXPECT_TRUE(IsWindowVisible(hwnd));
  form->SetCaption("Renamed");
  int status = -1;
  Wmsg({"find", "--class", "FMTProbeForm", "--title", "Renamed"}, &status);
  EXPECT_EQ(status, 0);

  delete form;  // the window goes with the form
  Wmsg({"find", "--class", "FMTProbeForm"}, &status);
  EXPECT_EQ(status, 1);
}

TEST_F(WindowMessageTest, SubclassedProcedureAnswersAndHandsTheRestOn) {
  TProbeForm* form = nullptr;
  Application->CreateForm(form);
  form->Show();
  struct Send {
    const char* msg;
    const char* wParam;
    const char* lParam;
    long long reply;
  };
  const Send sends[] = {
      {"WM_USER+100", "21", "0", 42},
      {"WM_USER+100", "7", "-3", 11},
      {"WM_USER+5", "1", "1", 0},  // not the form's: the previous procedure answers 0
  };
  for (auto& s : sends) {
    nlohmann::json j = Wmsg({"send", "--class", "FMTProbeForm", "--title", "ProbeForm", s.msg, s.wParam, s.lParam});
    EXPECT_EQ(j.value("ok", false), true) << s.msg;
    EXPECT_EQ(j.value("result", -1LL), s.reply) << s.msg << " " << s.wParam;
  }

  // WM_CLOSE handed on reaches the form, which decides: refused, then allowed.
  form->OnCloseQuery = [form](TObject*, bool& can) { can = form->allowClose; };
  form->allowClose = false;
  Wmsg({"send", "--class", "FMTProbeForm", "WM_CLOSE"});
  EXPECT_TRUE(form->Visible());
  form->allowClose = true;
  Wmsg({"post", "--class", "FMTProbeForm", "WM_CLOSE"});
  EXPECT_TRUE(PumpUntil([&] { return !form->Visible(); }));
  EXPECT_FALSE(IsWindowVisible(FormToHWND(form)));
  EXPECT_TRUE(IsWindow(FormToHWND(form)));  // hidden, not destroyed
  // The procedure heard the form being shown and hidden, as a window does.
  EXPECT_NE(std::find(form->seen.begin(), form->seen.end(), UINT(WM_SHOWWINDOW)), form->seen.end());
  delete form;
}

}  // namespace
