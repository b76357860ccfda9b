// Pointer and keyboard input from xdotool into real form windows. These tests share the
// X server's one pointer and keyboard, so they hold the "xinput" resource lock, as does
// the test of a window that covers the whole screen (it would take their clicks).
#include "fmx/forms.h"
#include "fmx/platform_win.h"
#include "fmx/winui.h"
#include "form_probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

[[maybe_unused]] ::testing::Environment* const desktop = ::testing::AddGlobalTestEnvironment(new PrivateDesktop);

using InputTest = FormsTest;

struct ModalCase {
  const char* what;
  bool painted;           // a painted rectangle whose click sets the result, else a button
  TModalResult result;
};

TEST_F(InputTest, ShowModalReturnsTheResultOfAClickFromXdotool) {
  const ModalCase cases[] = {
      {"button with mrOk", false, mrOk},
      {"button with mrCancel", false, mrCancel},
      {"painted rectangle setting mrYes", true, mrYes},
  };
  for (auto& c : cases) {
    TForm form(nullptr);
    form.SetCaption(UniqueTitle("fmx-modal"));
    form.SetBorderStyle(TFmxFormBorderStyle::None);
    form.SetBounds(300, 300, 240, 160);
    TControl* target;
    if (c.painted) {
      auto* r = new TRectangle(&form);
      r->OnClick = [&form, &c](TObject*) { form.SetModalResult(c.result); };
      target = r;
    } else {
      auto* b = new TButton(&form);
      b->SetText("OK");
      b->ModalResult = c.result;
      target = b;
    }
    target->SetParent(&form);
    target->SetBounds(60, 50, 120, 40);
    bool clicked = false;
    form.OnShow = [&](TObject*) {
      // Click once the window is on the screen, from outside, while the modal loop runs.
      TThread::ForceQueue(nullptr, [&] {
        unsigned long xid = ShowAndFind(form);
        // A window of another test may cover ours for a moment: click again until it counts.
        for (int attempt = 0; attempt < 5 && form.ModalResult() == mrNone; ++attempt) {
          form.BringToFront();
          Application->ProcessMessages();
          clicked = RunTool({"xdotool", "mousemove", "--window", std::to_string(xid), "120", "70", "click", "1"}) == 0;
          PumpUntil([&] { return form.ModalResult() != mrNone; }, 2000);
        }
      });
    };
    // A safety net: the loop must not hang when the click never arrives.
    TTimer guard(nullptr);
    guard.SetInterval(20000);
    guard.OnTimer = [&](TObject*) { form.SetModalResult(mrAbort); };
    EXPECT_EQ(form.ShowModal(), c.result) << c.what;
    EXPECT_TRUE(clicked) << c.what;
    EXPECT_FALSE(form.Visible()) << c.what;
  }
}

TEST_F(InputTest, PointerDragReportsLocalPositionsToTheCapturingControl) {
  TForm form(nullptr);
  form.SetCaption(UniqueTitle("fmx-drag"));
  form.SetBorderStyle(TFmxFormBorderStyle::None);
  form.SetBounds(500, 100, 400, 200);
  auto* tag = new TRectangle(&form);
  tag->SetParent(&form);
  tag->SetBounds(100, 50, 80, 40);
  std::vector<std::string> events;
  tag->OnMouseDown = [&](TObject*, TMouseButton b, TShiftState, float x, float y) {
    events.push_back("down " + std::to_string(int(b)) + " " + std::to_string(int(x)) + "," + std::to_string(int(y)));
  };
  tag->OnMouseMove = [&](TObject*, TShiftState s, float x, float y) {
    if (s & ssLeft) events.push_back("move " + std::to_string(int(x)) + "," + std::to_string(int(y)));
  };
  tag->OnMouseUp = [&](TObject*, TMouseButton, TShiftState, float x, float y) {
    events.push_back("up " + std::to_string(int(x)) + "," + std::to_string(int(y)));
  };
  tag->OnClick = [&](TObject*) { events.push_back("click"); };
  unsigned long xid = ShowAndFind(form);
  ASSERT_NE(xid, 0u);
  form.BringToFront();
  Application->ProcessMessages();
  std::string w = std::to_string(xid);
  // Press inside, drag far outside the control (it keeps the pointer), release there.
  ASSERT_EQ(RunTool({"xdotool", "mousemove", "--window", w, "110", "60", "mousedown", "1"}), 0);
  ASSERT_TRUE(PumpUntil([&] { return !events.empty(); }));
  ASSERT_EQ(RunTool({"xdotool", "mousemove", "--window", w, "300", "150", "mouseup", "1"}), 0);
  ASSERT_TRUE(PumpUntil([&] { return !events.empty() && events.back().rfind("up", 0) == 0; }));
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), "down 0 10,10");
  EXPECT_EQ(events[events.size() - 2], "move 200,100");
  EXPECT_EQ(events.back(), "up 200,100");  // released outside: no click
  events.clear();
  ASSERT_EQ(RunTool({"xdotool", "mousemove", "--window", w, "120", "70", "click", "1"}), 0);
  ASSERT_TRUE(PumpUntil([&] { return !events.empty() && events.back() == "click"; }));
}

TEST_F(InputTest, ReleasedCaptureEndsTheControlsDrag) {
  TForm form(nullptr);
  form.SetCaption(UniqueTitle("fmx-release"));
  form.SetBorderStyle(TFmxFormBorderStyle::None);
  form.SetBounds(500, 100, 400, 200);
  auto* z = new TRectangle(&form);
  z->SetParent(&form);
  z->SetBounds(0, 0, 400, 200);
  std::vector<std::string> events;
  z->OnMouseDown = [&](TObject*, TMouseButton, TShiftState, float, float) {
    events.push_back("down");
    ReleaseCapture();
  };
  z->OnMouseUp = [&](TObject*, TMouseButton, TShiftState, float, float) { events.push_back("up"); };
  z->OnClick = [&](TObject*) { events.push_back("click"); };
  unsigned long xid = ShowAndFind(form);
  ASSERT_NE(xid, 0u);
  std::string w = std::to_string(xid);
  POINT inside{510, 110}, outside{5, 5};
  EXPECT_EQ(WindowFromPoint(inside), FormToHWND(&form));
  EXPECT_EQ(WindowFromPoint(outside), nullptr);
  ASSERT_EQ(RunTool({"xdotool", "mousemove", "--window", w, "50", "50", "mousedown", "1"}), 0);
  ASSERT_TRUE(PumpUntil([&] { return !events.empty(); }));
  ASSERT_EQ(RunTool({"xdotool", "mousemove", "--window", w, "60", "60", "mouseup", "1"}), 0);
  PumpUntil([] { return false; }, 300);
  // The control that let the pointer go hears no release and no click.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), "down");
  EXPECT_EQ(std::count(events.begin(), events.end(), "up"), 0);
  EXPECT_EQ(std::count(events.begin(), events.end(), "click"), 0);
}

TEST_F(InputTest, PointerEnteringAndLeavingAControl) {
  TForm form(nullptr);
  form.SetCaption(UniqueTitle("fmx-hover"));
  form.SetBorderStyle(TFmxFormBorderStyle::None);
  form.SetBounds(200, 200, 300, 200);
  auto* outer = new TRectangle(&form);
  outer->SetParent(&form);
  outer->SetBounds(20, 20, 200, 150);
  auto* inner = new TRectangle(&form);  // a child takes the pointer from its parent
  inner->SetParent(outer);
  inner->SetBounds(100, 50, 50, 50);
  auto* label = new TLabel(&form);  // labels let the pointer through
  label->SetParent(outer);
  label->SetBounds(0, 0, 60, 20);
  label->SetText("pass");
  std::vector<std::string> events;
  auto watch = [&](TControl* c, const std::string& name) {
    c->OnMouseEnter = [&events, name](TObject*) { events.push_back("enter " + name); };
    c->OnMouseLeave = [&events, name](TObject*) { events.push_back("leave " + name); };
  };
  watch(outer, "outer");
  watch(inner, "inner");
  watch(label, "label");
  unsigned long xid = ShowAndFind(form);
  ASSERT_NE(xid, 0u);
  std::string w = std::to_string(xid);
  struct Step {
    int x, y;
    std::vector<std::string> expected;
  };
  const Step steps[] = {
      {5, 5, {}},
      {30, 30, {"enter outer"}},                        // over the label: it lets the pointer through
      {140, 90, {"leave outer", "enter inner"}},
      {60, 90, {"leave inner", "enter outer"}},
      {280, 190, {"leave outer"}},
  };
  for (auto& step : steps) {
    events.clear();
    ASSERT_EQ(RunTool({"xdotool", "mousemove", "--window", w, std::to_string(step.x), std::to_string(step.y)}), 0);
    if (step.expected.empty()) {
      PumpUntil([] { return false; }, 150);
    } else {
      EXPECT_TRUE(PumpUntil([&] { return events.size() >= step.expected.size(); })) << step.x << "," << step.y;
    }
    EXPECT_EQ(events, step.expected) << step.x << "," << step.y;
  }
}

TEST_F(InputTest, TabMovesFocusThroughEditsInTabOrder) {
  TForm form(nullptr);
  form.SetCaption(UniqueTitle("fmx-tab"));
  form.SetBounds(100, 500, 300, 200);
  // Created in one order, tabbed through in another.
  const int tabOrders[] = {2, 0, 1};
  std::vector<TEdit*> edits;
  for (int i = 0; i < 3; ++i) {
    auto* e = new TEdit(&form);
    e->SetParent(&form);
    e->SetBounds(10, 10 + 40 * float(i), 200, 30);
    e->SetTabOrder(tabOrders[i]);
    edits.push_back(e);
  }
  unsigned long xid = ShowAndFind(form);
  ASSERT_NE(xid, 0u);
  std::string w = std::to_string(xid);
  edits[1]->SetFocus();  // tab order 0
  ASSERT_TRUE(PumpUntil([&] { return edits[1]->IsFocused(); }));
  const int expected[] = {2, 0};  // tab order 1, then 2
  for (int next : expected) {
    // Other tests' windows share the server: take the keyboard right before each key.
    ASSERT_EQ(RunTool({"xdotool", "windowfocus", "--sync", w, "key", "--clearmodifiers", "Tab"}), 0);
    EXPECT_TRUE(PumpUntil([&] { return edits[size_t(next)]->IsFocused(); })) << "edit " << next;
  }
  // Typing lands in the focused edit, cut at its maximum length.
  edits[0]->SetMaxLength(4);
  ASSERT_EQ(RunTool({"xdotool", "windowfocus", "--sync", w, "type", "abcdef"}), 0);
  EXPECT_TRUE(PumpUntil([&] { return edits[0]->Text() == "abcd"; })) << edits[0]->Text();
}

TEST_F(InputTest, MaximisedFormCoversTheWorkAreaAndRunEndsWhenTheMainFormCloses) {
  TForm* form = nullptr;
  Application->CreateForm(form);
  ASSERT_EQ(Application->MainForm(), form);
  form->SetCaption(UniqueTitle("fmx-main"));
  form->SetBorderStyle(TFmxFormBorderStyle::None);
  form->SetTransparency(true);
  form->SetWindowState(TWindowState::wsMaximized);
  int shows = 0;
  float width = 0;
  form->OnShow = [&](TObject*) { ++shows; };
  auto* timer = new TTimer(form);
  timer->SetInterval(200);
  timer->OnTimer = [&](TObject*) {
    width = float(form->Width());
    form->Close();
  };
  Application->Run();  // shows the main form, returns once it closed
  EXPECT_EQ(shows, 1);
  EXPECT_EQ(width, Screen->WorkAreaRect().Width());
  delete form;
}

}  // namespace
