// The form library under the test's X server: what a form shows (screenshots of the
// real window), pointer and keyboard input from xdotool, timers, hand-over to the UI
// thread, modal loops and the dialog hook.
#include "fmx/dialogs.h"
#include "fmx/fmx_testing.h"
#include "fmx/forms.h"
#include "fmx/menus.h"
#include "fmx/tray.h"
#include "form_probe.h"

#include <gtest/gtest.h>
#include <glib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

namespace {

// Registered at namespace scope so gtest runs PrivateDesktop::SetUp before any test touches X;
// gtest owns the environment object. The default 1920x1080 size is the one
// ScreenReportsTheDisplayOfTheServer expects.
[[maybe_unused]] ::testing::Environment* const desktop = ::testing::AddGlobalTestEnvironment(new PrivateDesktop);

// ---- what a form shows ------------------------------------------------------------------

TEST_F(FormsTest, ControlsShowWhereTheirPositionsSay) {
  // A 40 x 30 picture: green left half, magenta right half, made by ffmpeg.
  std::string png = MakePng("halves", "color=c=0x00FF00:s=20x30[a];color=c=0xFF00FF:s=20x30[b];[a][b]hstack");

  TForm form(nullptr);
  form.SetCaption(UniqueTitle("fmx-pixels"));
  form.SetBorderStyle(TFmxFormBorderStyle::None);
  // With no border, the window's contents are exactly the form's 320 x 220, the frame every probe
  // coordinate below uses.
  form.SetBounds(40, 50, 320, 220);
  form.Fill.Color = 0xFF202020;

  auto* rect = new TRectangle(&form);
  rect->SetParent(&form);
  // Covers x 10..69 and y 10..49, so (69,49) is its last pixel and (71,30) is form background.
  rect->SetBounds(10, 10, 60, 40);
  rect->Fill.Color = 0xFFFF0000;
  rect->Stroke.Kind = TBrushKind::None;

  auto* panel = new TLayout(&form);  // aligned right, with a filled child inside its margins
  panel->SetParent(&form);
  panel->SetWidth(80);
  panel->SetAlign(TAlignLayout::Right);
  auto* inner = new TRectangle(&form);
  inner->SetParent(panel);
  inner->Margins = {5, 5, 5, 5};
  // The panel takes x 240..319 of the form; the 5-pixel margins leave the child at x 245..314 and
  // y 5..214. That is why (242,100) is background and (246,6) and (314,214) are blue.
  inner->SetAlign(TAlignLayout::Client);
  inner->Fill.Color = 0xFF0000FF;
  inner->Stroke.Kind = TBrushKind::None;

  auto* image = new TImage(&form);
  image->SetParent(&form);
  image->SetBounds(100, 20, 40, 30);
  // Drawn at its own 40 x 30 size in the box at (100,20): green covers x 100..119 and magenta x
  // 120..139, both on y 20..49.
  image->WrapMode = TImageWrapMode::Original;
  image->Bitmap()->LoadFromFile(png);

  auto* label = new TLabel(&form);
  label->SetParent(&form);
  label->SetBounds(10, 60, 120, 50);
  label->TextSettings.Font.Size = 40;
  label->TextSettings.FontColor = 0xFFFFFF00;
  // Full-block characters fill most of each glyph cell, giving the yellow pixel count below enough
  // area.
  label->SetText("███");

  auto* tag = new TRectangle(&form);  // the overlay's tag: translucent fill, round corners
  tag->SetParent(&form);
  tag->SetBounds(160, 12, 60, 40);
  // Blending alpha 0xAD (173/255) over 0x202020 gives 12*0.68+32*0.32 ≈ 0x12, 42*0.68+10.3 ≈ 0x27
  // and 92*0.68+10.3 ≈ 0x49, the probed 0x122749.
  tag->Fill.Color = 0xAD0C2A5C;
  tag->Stroke.Kind = TBrushKind::None;
  // The box covers x 160..219 and y 12..51; with a radius of 12, the corner pixels (160,12) and
  // (219,51) fall outside the arc, while (190,12) lies on the straight top edge.
  tag->XRadius = tag->YRadius = 12;

  auto* fitted = new TImage(&form);  // the same picture fitted into a wider box: centred
  fitted->SetParent(&form);
  // The 30-pixel height fits exactly, so the 40-wide picture is centred with (80-40)/2 = 20 pixels
  // of blank on each side: x 170..209. The probes at 152 and 228 are blank.
  fitted->SetBounds(150, 60, 80, 30);
  fitted->Bitmap()->LoadFromFile(png);

  auto* wrapped = new TLabel(&form);  // two words, one line each
  wrapped->SetParent(&form);
  wrapped->SetBounds(10, 112, 60, 36);
  wrapped->TextSettings.Font.Size = 14;
  wrapped->TextSettings.FontColor = 0xFF00FFFF;
  wrapped->TextSettings.WordWrap = true;
  wrapped->TextSettings.VertAlign = TTextAlign::Leading;
  // Box x 10..69, y 112..147; the checks below split it at y 130.
  wrapped->SetText("███ ███");

  auto* hidden = new TRectangle(&form);  // invisible: must not paint over the form
  hidden->SetParent(&form);
  hidden->SetBounds(150, 120, 30, 30);
  hidden->Fill.Color = 0xFFFFFFFF;
  hidden->SetVisible(false);

  auto* faded = new TRectangle(&form);  // half opacity over the dark form
  faded->SetParent(&form);
  faded->SetBounds(150, 170, 30, 30);
  faded->Fill.Color = 0xFFFFFFFF;
  faded->Stroke.Kind = TBrushKind::None;
  // White at half opacity over 0x20 gives about (32+255)/2 ≈ 143 per channel, within the default
  // tolerance 8 of the probed 0x91 (145).
  faded->SetOpacity(0.5);

  auto* edit = new TEdit(&form);
  edit->SetParent(&form);
  edit->SetBounds(10, 150, 120, 34);

  unsigned long xid = ShowAndFind(form);
  ASSERT_NE(xid, 0u);

  struct Probe {
    const char* what;
    int x, y;
    uint32_t rgb;
  };
  const Probe probes[] = {
      {"rectangle inside", 12, 12, 0xFF0000},
      {"rectangle last pixel", 69, 49, 0xFF0000},
      {"just right of the rectangle", 71, 30, 0x202020},
      {"right panel inside its margin", 320 - 80 + 2, 100, 0x202020},
      {"right panel's child", 320 - 80 + 6, 6, 0x0000FF},
      {"right panel's child, bottom right", 320 - 6, 220 - 6, 0x0000FF},
      {"image top-left corner", 100, 20, 0x00FF00},
      {"image bottom-right corner", 139, 49, 0xFF00FF},
      {"below the image", 120, 51, 0x202020},
      {"round rectangle, blended with the form", 190, 32, 0x122749},
      {"round rectangle, cut-off corner", 160, 12, 0x202020},
      {"round rectangle, other cut-off corner", 219, 51, 0x202020},
      {"round rectangle, straight edge", 190, 12, 0x122749},
      {"fitted image, blank left of it", 152, 75, 0x202020},
      {"fitted image, left half", 171, 75, 0x00FF00},
      {"fitted image, right half", 209, 75, 0xFF00FF},
      {"fitted image, blank right of it", 228, 75, 0x202020},
      {"hidden rectangle", 165, 135, 0x202020},
      {"half-faded rectangle", 165, 185, 0x919191},
  };
  // Checking the size first keeps a shot of another size, or an empty one, from being accepted.
  auto all = [&](const Shot& s) {
    if (s.width != 320 || s.height != 220) return false;
    for (auto& p : probes)
      if (!Near(s.At(p.x, p.y), p.rgb)) return false;
    return true;
  };
  Shot shot = ShotWhere(form, xid, all);
  ASSERT_EQ(shot.width, 320);
  ASSERT_EQ(shot.height, 220);
  // Saved before the per-probe checks, so the picture exists even when they fail.
  SavePpm(shot, std::string(LUMORA_BINARY_DIR) + "/fmx-sample-form.ppm");  // to look at
  for (auto& p : probes)
    EXPECT_TRUE(Near(shot.At(p.x, p.y), p.rgb))
        << p.what << ": " << std::hex << shot.At(p.x, p.y) << " instead of " << p.rgb;

  // The label paints its text in its colour inside its own rectangle only.
  int yellow = 0, yellowOutside = 0;
  for (int y = 0; y < shot.height; ++y)
    for (int x = 0; x < shot.width; ++x)
      if (Near(shot.At(x, y), 0xFFFF00, 40)) (x >= 10 && x < 130 && y >= 60 && y < 110 ? yellow : yellowOutside)++;
  EXPECT_GT(yellow, 300);
  EXPECT_EQ(yellowOutside, 0);
  // The wrapped label's second word went to a second line.
  int cyanTop = 0, cyanBottom = 0;
  for (int y = 112; y < 148; ++y)
    for (int x = 10; x < 70; ++x)
      if (Near(shot.At(x, y), 0x00FFFF, 40)) (y < 130 ? cyanTop : cyanBottom)++;
  EXPECT_GT(cyanTop, 20);
  EXPECT_GT(cyanBottom, 20);
  // The edit box is the toolkit's own widget: light, unlike the dark form under it.
  uint32_t editPixel = shot.At(60, 167);
  // Only the blue byte is checked: above 0xC0 rules out the form's 0x20.
  EXPECT_GT(editPixel & 0xFF, 0xC0u) << std::hex << editPixel;
}

TEST_F(FormsTest, PaintHookDrawsTilesAndTextInTheControlsOwnCoordinates) {
  // Keys of a code, drawn by a paint handler the way the projection window draws them:
  // one background tile per character, 12 pixels apart, the character centred on it.
  TBitmap tile(30, 40);
  tile.Clear(0xFF2088FF);
  TForm form(nullptr);
  form.SetCaption(UniqueTitle("fmx-paint"));
  form.SetBorderStyle(TFmxFormBorderStyle::None);
  form.SetBounds(30, 30, 300, 100);
  form.Fill.Color = 0xFF000000;
  auto* keys = new TLayout(&form);
  keys->SetParent(&form);
  keys->SetBounds(20, 10, 200, 60);
  std::string code = "123";
  // The handler draws in the layout's coordinates, so (0,0) here lands at form (20,10), and the
  // probes add that offset.
  keys->OnPaint = [&](TObject*, TCanvas* canvas, const TRectF&) {
    canvas->Font.Size = 30;
    canvas->FillColor = TAlphaColors::White;
    for (size_t i = 0; i < code.size(); ++i) {
      // Tiles start 42 pixels apart (30 wide plus a 12-pixel gap): x 0, 42 and 84, so a fourth
      // tile would start at 126.
      float x = float(i) * (30 + 12);
      TRectF r{x, 0, x + 30, 40};
      canvas->DrawBitmap(&tile, {0, 0, 30, 40}, r, 1);
      canvas->FillText(r, code.substr(i, 1), false, 1);
    }
  };
  unsigned long xid = ShowAndFind(form);
  ASSERT_NE(xid, 0u);
  struct Probe {
    int x, y;
    uint32_t rgb;
  };
  const Probe probes[] = {
      {20 + 1, 10 + 1, 0x2088FF},        // first tile, top-left
      {20 + 29, 10 + 39, 0x2088FF},      // first tile, bottom-right
      {20 + 35, 10 + 20, 0x000000},      // the gap between tiles
      {20 + 42 + 1, 10 + 1, 0x2088FF},   // second tile
      {20 + 84 + 29, 10 + 1, 0x2088FF},  // third tile
      {20 + 126 + 5, 10 + 5, 0x000000},  // no fourth tile
  };
  auto ok = [&](const Shot& s) {
    for (auto& p : probes)
      if (!Near(s.At(p.x, p.y), p.rgb)) return false;
    return true;
  };
  Shot shot = ShotWhere(form, xid, ok);
  for (auto& p : probes) EXPECT_TRUE(Near(shot.At(p.x, p.y), p.rgb)) << p.x << "," << p.y << ": " << std::hex << shot.At(p.x, p.y);
  // White text inside each tile.
  for (int t = 0; t < 3; ++t) {
    int white = 0;
    // Tile t covers form x 20+42t..49+42t and y 10..49; tolerance 60 admits anti-aliased glyph
    // pixels.
    for (int y = 10; y < 50; ++y)
      for (int x = 20 + t * 42; x < 20 + t * 42 + 30; ++x)
        if (Near(shot.At(x, y), 0xFFFFFF, 60)) ++white;
    EXPECT_GT(white, 10) << "tile " << t;
  }
}

TEST_F(FormsTest, MaximisedFormGivesBackItsSizeWhenNormalAgain) {
  TForm form(nullptr);
  form.SetCaption(UniqueTitle("fmx-restore"));
  form.SetBorderStyle(TFmxFormBorderStyle::None);
  form.SetBounds(100, 100, 300, 200);
  unsigned long xid = ShowAndFind(form);
  ASSERT_NE(xid, 0u);
  // The size is read from screenshots of the real window, not from the form's properties, and
  // polled until it matches or PumpUntil times out.
  auto windowSize = [&](int w, int h) {
    Shot s;
    bool ok = PumpUntil([&] {
      s = Screenshot(xid);
      return s.width == w && s.height == h;
    });
    if (!ok) ADD_FAILURE() << "window " << s.width << " x " << s.height << ", form " << form.Width() << " x " << form.Height();
    return ok;
  };
  form.SetWindowState(TWindowState::wsMaximized);
  TRectF area = Screen->WorkAreaRect();
  // The expected maximised size is the work area that Screen reports.
  EXPECT_TRUE(windowSize(int(area.Width()), int(area.Height())));
  form.SetWindowState(TWindowState::wsNormal);
  EXPECT_TRUE(windowSize(300, 200));
  // Going back to normal has to restore both the position and the size set before maximising.
  EXPECT_EQ(form.Left(), 100);
  EXPECT_EQ(form.Width(), 300);
}

TEST_F(FormsTest, ListBoxItemsAndSelection) {
  TForm form(nullptr);
  auto* list = new TListBox(&form);
  list->SetParent(&form);
  EXPECT_EQ(list->ItemIndex(), -1);
  EXPECT_EQ(list->Items.Add("rtsp://127.0.0.1:5000/"), 0);
  EXPECT_EQ(list->Items.Add("rtsp://10.0.0.2:8554/live.sdp"), 1);
  EXPECT_EQ(list->Items.Add("rtsp://10.0.0.3:8554/live.sdp"), 2);
  EXPECT_EQ(list->Items.IndexOf("rtsp://10.0.0.2:8554/live.sdp"), 1);
  EXPECT_EQ(list->Items.IndexOf("RTSP://10.0.0.2:8554/live.sdp"), -1);  // exact comparison
  list->SetItemIndex(1);
  EXPECT_EQ(list->ItemIndex(), 1);
  // Deleting the selected item resets the selection to -1, and later items shift down one place.
  list->Items.Delete(list->ItemIndex());
  EXPECT_EQ(list->Items.Count(), 2);
  EXPECT_EQ(list->Items[1], "rtsp://10.0.0.3:8554/live.sdp");
  EXPECT_EQ(list->ItemIndex(), -1);  // the selected item went
  EXPECT_THROW(list->Items.Delete(5), Exception);
  list->Items.Clear();
  EXPECT_EQ(list->Items.Count(), 0);
}

TEST_F(FormsTest, AnchoredControlKeepsItsDistanceToTheRightEdge) {
  TForm form(nullptr);
  form.SetBounds(0, 0, 600, 300);
  struct Case {
    TAnchors anchors;
    float x, width;
  };
  // The form grows from 600 to 800 wide. A right-anchored control keeps its distance 600-(248+180)
  // = 172 to the right edge, so X becomes 800-172-180 = 448; with both sides anchored the width
  // grows by 200.
  const Case cases[] = {
      {akLeft | akTop, 248, 180},             // stays
      {akTop | akRight, 248 + 200, 180},      // moves with the right edge
      {akLeft | akTop | akRight, 248, 380},   // stretches
  };
  std::vector<TRectangle*> rects;
  for (auto& c : cases) {
    auto* r = new TRectangle(&form);
    r->SetParent(&form);
    r->SetBounds(248, 28, 180, 54);
    r->SetAnchors(c.anchors);
    rects.push_back(r);
  }
  form.SetBounds(0, 0, 800, 300);
  for (size_t i = 0; i < rects.size(); ++i) {
    EXPECT_EQ(rects[i]->X(), cases[i].x) << i;
    EXPECT_EQ(rects[i]->Width(), cases[i].width) << i;
  }
}

TEST_F(FormsTest, AlignedControlsShareTheirParentInOrder) {
  TForm form(nullptr);
  form.SetBounds(0, 0, 840, 480);
  auto* panel = new TLayout(&form);
  panel->SetParent(&form);
  panel->SetWidth(200);
  panel->SetAlign(TAlignLayout::Right);
  auto* preview = new TImage(&form);
  preview->SetParent(&form);
  preview->SetAlign(TAlignLayout::Client);
  auto* top1 = new TEdit(&form);
  top1->SetParent(panel);
  top1->SetHeight(30);
  top1->SetAlign(TAlignLayout::Top);
  auto* top2 = new TButton(&form);
  top2->SetParent(panel);
  top2->SetHeight(30);
  top2->SetAlign(TAlignLayout::Top);
  auto* bottom1 = new TButton(&form);
  bottom1->SetParent(panel);
  bottom1->SetHeight(40);
  bottom1->SetAlign(TAlignLayout::Bottom);
  auto* bottom2 = new TButton(&form);
  bottom2->SetParent(panel);
  bottom2->SetHeight(40);
  bottom2->SetAlign(TAlignLayout::Bottom);

  struct Case {
    const char* what;
    TControl* c;
    TRectF expected;
  };
  // Right and Client take the form first: panel x 640..840, image x 0..640. Top controls stack
  // downward in creation order, and bottom controls stack upward, so the second bottom sits above
  // the first. Bounds are relative to the parent, which is why the next check adds the panel's
  // 640.
  const Case cases[] = {
      {"panel", panel, {640, 0, 840, 480}},       {"client image", preview, {0, 0, 640, 480}},
      {"first top", top1, {0, 0, 200, 30}},       {"second top", top2, {0, 30, 200, 60}},
      {"first bottom", bottom1, {0, 440, 200, 480}}, {"second bottom", bottom2, {0, 400, 200, 440}},
  };
  for (auto& c : cases) {
    TRectF r = c.c->BoundsRect();
    EXPECT_EQ(r.Left, c.expected.Left) << c.what;
    EXPECT_EQ(r.Top, c.expected.Top) << c.what;
    EXPECT_EQ(r.Right, c.expected.Right) << c.what;
    EXPECT_EQ(r.Bottom, c.expected.Bottom) << c.what;
  }
  EXPECT_EQ(bottom2->AbsolutePosition().X, 640);
}

// ---- timers and the UI thread ---------------------------------------------------------

TEST_F(FormsTest, TimersFireInOrderOnTheUiThread) {
  struct Tick {
    int timer;
    std::thread::id thread;
    std::chrono::steady_clock::time_point at;
  };
  std::vector<Tick> ticks;
  const uint32_t intervals[] = {20, 45, 110};
  TComponent owner(nullptr);
  std::vector<TTimer*> timers;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    auto* t = new TTimer(&owner);
    t->SetInterval(intervals[i]);
    // i is captured by value, so each handler records its own timer.
    t->OnTimer = [&ticks, i](TObject*) { ticks.push_back({i, std::this_thread::get_id(), std::chrono::steady_clock::now()}); };
    timers.push_back(t);
  }
  auto count = [&](int i) { return std::count_if(ticks.begin(), ticks.end(), [i](const Tick& t) { return t.timer == i; }); };
  // Waits until the 110 ms timer has ticked twice, about 220 ms, long enough for the faster timers
  // to tick several times.
  ASSERT_TRUE(PumpUntil([&] { return count(2) >= 2; }));
  for (auto& t : ticks) EXPECT_EQ(t.thread, std::this_thread::get_id());
  // The first tick of each timer comes in the order of the intervals, none early.
  int firstSeen[3] = {-1, -1, -1};
  for (size_t k = 0; k < ticks.size(); ++k)
    if (firstSeen[ticks[k].timer] < 0) firstSeen[ticks[k].timer] = int(k);
  EXPECT_LT(firstSeen[0], firstSeen[1]);
  EXPECT_LT(firstSeen[1], firstSeen[2]);
  for (auto& t : ticks)
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(t.at - start).count(), intervals[t.timer] - 1);
  // A shorter interval has to tick at least as often as a longer one.
  EXPECT_GE(count(0), count(1));
  EXPECT_GE(count(1), count(2));
}

TEST_F(FormsTest, TimerStoppedOrFreedInsideItsOwnHandlerFiresNoMore) {
  TComponent owner(nullptr);
  int stoppedTicks = 0, freedTicks = 0, witnessTicks = 0;
  auto* stopped = new TTimer(&owner);
  stopped->SetInterval(10);
  stopped->OnTimer = [&](TObject*) {
    ++stoppedTicks;
    stopped->SetEnabled(false);
  };
  auto* freed = new TTimer(&owner);
  freed->SetInterval(10);
  freed->OnTimer = [&](TObject* sender) {
    ++freedTicks;
    // The timer deletes itself through sender while its own handler is running.
    delete static_cast<TTimer*>(sender);
  };
  auto* witness = new TTimer(&owner);
  witness->SetInterval(10);
  witness->OnTimer = [&](TObject*) { ++witnessTicks; };
  // Ten witness ticks show the loop kept running long enough for more ticks of the other two, had
  // they fired.
  ASSERT_TRUE(PumpUntil([&] { return witnessTicks >= 10; }));
  EXPECT_EQ(stoppedTicks, 1);
  EXPECT_EQ(freedTicks, 1);
  stopped->SetEnabled(true);  // and it starts again
  ASSERT_TRUE(PumpUntil([&] { return stoppedTicks == 2; }));
}

TEST_F(FormsTest, QueueFromAWorkerRunsOnTheUiThreadInOrder) {
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::thread worker([&] {
    for (int i = 0; i < 200; ++i)
      TThread::Queue(nullptr, [&, i] {
        order.push_back(i);
        threads.push_back(std::this_thread::get_id());
      });
  });
  worker.join();
  ASSERT_TRUE(PumpUntil([&] { return order.size() == 200; }));
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[size_t(i)], i);
  for (auto& t : threads) EXPECT_EQ(t, std::this_thread::get_id());

  // On the UI thread Queue runs at once, ForceQueue later.
  bool now = false, later = false;
  // Called on the UI thread, so now is set before Queue returns, whereas ForceQueue waits for the
  // loop.
  TThread::Queue(nullptr, [&] { now = true; });
  TThread::ForceQueue(nullptr, [&] { later = true; });
  EXPECT_TRUE(now);
  EXPECT_FALSE(later);
  ASSERT_TRUE(PumpUntil([&] { return later; }));
}

TEST_F(FormsTest, SynchronizeWaitsForTheUiThreadAndPassesExceptionsBack) {
  std::atomic<int> value{0};
  std::atomic<bool> ranOnUi{false}, caught{false}, done{false};
  std::string message;
  auto ui = std::this_thread::get_id();
  std::thread worker([&] {
    TThread::Synchronize(nullptr, [&] {
      ranOnUi = std::this_thread::get_id() == ui;
      value = 42;
    });
    // Synchronize blocks the worker until the UI thread has run the call, so seen is 42 and the
    // final value 43.
    int seen = value;  // already set when Synchronize returns
    try {
      // The exception thrown on the UI thread is raised again in the worker, where the catch
      // records its message.
      TThread::Synchronize(nullptr, [] { throw Exception("from the UI thread"); });
    } catch (const Exception& e) {
      caught = true;
      message = e.Message;
    }
    value = seen + 1;
    done = true;
  });
  // The main thread has to pump: each Synchronize waits for this loop, so joining first would
  // never return.
  ASSERT_TRUE(PumpUntil([&] { return done.load(); }));
  worker.join();
  EXPECT_TRUE(ranOnUi);
  EXPECT_EQ(value, 43);
  EXPECT_TRUE(caught);
  EXPECT_EQ(message, "from the UI thread");
}

// ---- modal loops, pointer and keyboard --------------------------------------------------

TEST_F(FormsTest, CloseQueryCanRefuseAndModalCloseAnswersCancel) {
  TForm form(nullptr);
  form.SetCaption(UniqueTitle("fmx-close"));
  bool allow = false;
  int closes = 0;
  form.OnCloseQuery = [&](TObject*, bool& canClose) { canClose = allow; };
  form.OnClose = [&](TObject*, TCloseAction&) { ++closes; };
  form.Show();
  // canClose is false, so the form stays visible and OnClose is not called.
  form.Close();
  EXPECT_TRUE(form.Visible());
  EXPECT_EQ(closes, 0);
  allow = true;
  form.Hide();
  // ForceQueue defers Close until ShowModal's own loop runs; closing then, with no modal result
  // set, makes ShowModal answer mrCancel.
  form.OnShow = [&](TObject*) { TThread::ForceQueue(nullptr, [&] { form.Close(); }); };
  EXPECT_EQ(form.ShowModal(), mrCancel);
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(form.Visible());
}

TEST_F(FormsTest, FormThatFreesItselfOnCloseGoesLater) {
  auto* form = new TForm(nullptr);
  bool destroyed = false;
  auto* marker = new TComponent(form);
  (void)marker;
  struct Watch : TComponent {
    bool* flag;
    Watch(TComponent* o, bool* f) : TComponent(o), flag(f) {}
    ~Watch() override { *flag = true; }
  };
  // Watch is owned by the form and sets destroyed from its destructor, showing when the form frees
  // its components.
  new Watch(form, &destroyed);
  form->OnClose = [](TObject*, TCloseAction& action) { action = TCloseAction::caFree; };
  form->Show();
  form->Close();
  EXPECT_FALSE(destroyed);  // still there while its handler's caller runs
  ASSERT_TRUE(PumpUntil([&] { return destroyed; }));
}

// ---- dialogs, menus, exceptions ----------------------------------------------------------

TEST_F(FormsTest, DialogHookRecordsWithoutBlocking) {
  fmx_testing::DialogRecorder recorder;
  // Scripted answers are used in order by the calls below that take one: mrNo for the message, the
  // chosen path, then Cancel for the second save, then 7 for the box.
  recorder.Script(mrNo);
  recorder.Script(mrOk, "/tmp/chosen.bin");
  recorder.Script(mrCancel);
  recorder.Script(7);  // IDNO

  EXPECT_EQ(MessageDlg("信息不完整。", TMsgDlgType::mtError, mbYes | mbNo), mrNo);
  TSaveDialog save(nullptr);
  save.FileName = "report.xlsx";
  EXPECT_TRUE(save.Execute());
  EXPECT_EQ(save.FileName, "/tmp/chosen.bin");
  save.FileName = "second.txt";
  // A cancelled save leaves FileName as it was.
  EXPECT_FALSE(save.Execute());
  EXPECT_EQ(save.FileName, "second.txt");
  EXPECT_EQ(fmx::MessageBox("您已经启动了本程序!", "提醒：禁止多次运行。", 0x24), 7);
  ShowMessage("plain");

  struct Expect {
    const char* kind;
    const char* text;
    const char* title;
  };
  const Expect expected[] = {
      {"message", "信息不完整。", ""}, {"save", "report.xlsx", ""}, {"save", "second.txt", ""},
      {"box", "您已经启动了本程序!", "提醒：禁止多次运行。"}, {"message", "plain", ""},
  };
  auto calls = recorder.Calls();
  ASSERT_EQ(calls.size(), std::size(expected));
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].Kind, expected[i].kind) << i;
    EXPECT_EQ(calls[i].Text, expected[i].text) << i;
    EXPECT_EQ(calls[i].Title, expected[i].title) << i;
  }
  EXPECT_EQ(calls[0].Type, int(TMsgDlgType::mtError));
  EXPECT_EQ(calls[0].Buttons, mbYes | mbNo);
}

TEST_F(FormsTest, ExceptionEscapingAHandlerIsShownAndTheLoopGoesOn) {
  fmx_testing::DialogRecorder recorder;
  TComponent owner(nullptr);
  int ticks = 0;
  auto* timer = new TTimer(&owner);
  timer->SetInterval(10);
  timer->OnTimer = [&](TObject*) {
    // The first tick throws the library's Exception and the second a plain std::runtime_error; the
    // third tick shows the loop went on after both.
    if (++ticks == 1) throw Exception("GetAdaptersInfo FAIL!");
    if (ticks == 2) throw std::runtime_error("plain");
  };
  ASSERT_TRUE(PumpUntil([&] { return ticks >= 3; }));
  auto calls = recorder.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Text, "GetAdaptersInfo FAIL!");
  EXPECT_EQ(calls[0].Type, int(TMsgDlgType::mtError));
  // The standard exception is shown with its what() text.
  EXPECT_EQ(calls[1].Text, "plain");
}

TEST_F(FormsTest, PopupMenuRunsTheChosenItem) {
  TComponent owner(nullptr);
  TPopupMenu menu(&owner);
  std::vector<std::string> clicked;
  for (const char* text : {"关于", "退出"}) {
    auto* item = new TMenuItem(&owner);
    item->Text = text;
    item->OnClick = [&clicked, text](TObject*) { clicked.push_back(text); };
    menu.AddItem(item);
  }
  std::vector<std::string> offered;
  fmx_testing::SetMenuHook([&](const std::vector<std::string>& items) {
    offered = items;
    // The hook answers index 1, so the second item's OnClick runs.
    return 1;
  });
  menu.Popup(100, 100);
  // Reset so later tests are not answered by this hook.
  fmx_testing::SetMenuHook(nullptr);
  EXPECT_EQ(offered, (std::vector<std::string>{"关于", "退出"}));
  EXPECT_EQ(clicked, (std::vector<std::string>{"退出"}));
}

TEST_F(FormsTest, ClipboardTextReachesAnotherProgramAndBack) {
  // Another program (xclip) reads what this one put there, while this one's loop runs
  // to answer it; then xclip offers a text and this program reads it.
  const std::string texts[] = {"https://lumora.example/download", "投屏 小组 3", "line one\nline two"};
  for (const auto& text : texts) {
    ASSERT_TRUE(fmx::SetClipboardText(text));
    std::string out;
    // xclip asks this process for the selection, so the loop has to keep running while xclip
    // waits; a plain RunTool would hang.
    ASSERT_EQ(RunToolPumping({"xclip", "-o", "-selection", "clipboard"}, "", &out), 0);
    EXPECT_EQ(out, text);
  }
  std::string offered = "从 xclip 来的文字";
  ASSERT_EQ(RunToolPumping({"xclip", "-i", "-selection", "clipboard"}, offered, nullptr), 0);
  // Polled, because reading the clipboard may need this process's loop to run.
  EXPECT_TRUE(PumpUntil([&] { return fmx::GetClipboardText() == offered; }));
  fmx::SetClipboardText("");  // xclip serves until another program takes the clipboard
}

TEST_F(FormsTest, TrayIconExistsWithoutATrayAndReportsPresses) {
  fmx::TrayIcon icon;
  icon.SetTip("Lumora");
  EXPECT_FALSE(icon.Embedded());  // the test's X server has no notification area
  std::vector<std::string> seen;
  icon.OnMouse = [&](TMouseButton b, fmx::TrayAction a, int x, int y) {
    seen.push_back(std::to_string(int(b)) + "/" + std::to_string(int(a)) + "@" + std::to_string(x) + "," + std::to_string(y));
  };
  auto icons = fmx_testing::TrayIcons();
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_EQ(icons[0]->Tip(), "Lumora");
  // Deliver stands in for a press; the expected string is button/action@x,y with both enums cast
  // to int.
  icons[0]->Deliver(TMouseButton::mbRight, fmx::TrayAction::Up, 300, 400);
  EXPECT_EQ(seen, (std::vector<std::string>{"1/1@300,400"}));
}

// ---- bitmaps and resources ----------------------------------------------------------------

TEST_F(FormsTest, BitmapPixelsFromAPngAndFromAResource) {
  std::string png = MakePng("red", "color=c=0xFF0000:s=6x4,format=rgb24");
  TBitmap bmp;
  bmp.LoadFromFile(png);
  ASSERT_EQ(bmp.Width(), 6);
  ASSERT_EQ(bmp.Height(), 4);
  TBitmapData data;
  ASSERT_TRUE(bmp.Map(TMapAccess::ReadWrite, data));
  EXPECT_EQ(data.GetPixel(5, 3), 0xFFFF0000u);
  // SetPixel writes the given 32-bit value as is, and the Read mapping below must give back the
  // same value.
  data.SetPixel(0, 0, 0x80404040);  // premultiplied half-transparent grey
  bmp.Unmap(data);
  ASSERT_TRUE(bmp.Map(TMapAccess::Read, data));
  EXPECT_EQ(data.GetPixel(0, 0), 0x80404040u);
  // Pixel 0 of row 1, byte 2 in B G R A order is its red channel, 0xFF in the all-red picture.
  EXPECT_EQ(data.GetScanline(1)[2], 0xFF);  // B G R A bytes: red
  bmp.Unmap(data);

  // The same file as a built-in resource.
  gchar* bytes = nullptr;
  gsize size = 0;
  ASSERT_TRUE(g_file_get_contents(png.c_str(), &bytes, &size, nullptr));
  static std::string keep;
  keep.assign(bytes, size);
  g_free(bytes);
  // keep is static so its bytes stay valid for the registered resource beyond this statement.
  fmx::RegisterResource("KEY_BKG6", reinterpret_cast<const uint8_t*>(keep.data()), keep.size());
  TResourceStream stream("KEY_BKG6");
  TBitmap fromResource;
  fromResource.LoadFromData(stream.Memory(), stream.Size());
  EXPECT_EQ(fromResource.Width(), 6);

  struct Bad {
    const char* what;
    std::function<void()> load;
  };
  static const uint8_t junk[] = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'};
  const Bad bad[] = {
      {"missing resource", [] { TResourceStream s("NO_SUCH_ICON_15"); }},
      {"data that is no picture", [&] { fromResource.LoadFromData(junk, sizeof junk); }},
      {"missing file", [&] { fromResource.LoadFromFile("/nonexistent/x.png"); }},
  };
  // Each case must throw Exception, the first from constructing the stream alone.
  for (auto& b : bad) EXPECT_THROW(b.load(), Exception) << b.what;
  EXPECT_EQ(fromResource.Width(), 6);  // a failed load leaves the bitmap as it was
}

TEST_F(FormsTest, ScreenReportsTheDisplayOfTheServer) {
  TSizeF size = Screen->Size();
  EXPECT_EQ(size.Width, 1920);  // scripts/test starts the server at 1920 x 1080
  EXPECT_EQ(size.Height, 1080);
  ASSERT_GE(Screen->DisplayCount(), 1);
  TDisplay d = Screen->Displays(0);
  EXPECT_TRUE(d.Primary);
  EXPECT_EQ(d.Bounds.Width(), 1920);
  EXPECT_GT(d.WorkArea.Width(), 0);
  ASSERT_NE(GetScreenService(), nullptr);
  EXPECT_EQ(GetScreenService()->GetScreenScale(), 1.0f);
  // Must be switched back, or GetScreenService would answer null in every later test of the
  // process.
  fmx_testing::SetScreenServiceMissing(true);
  EXPECT_EQ(GetScreenService(), nullptr);
  fmx_testing::SetScreenServiceMissing(false);
}

}  // namespace
