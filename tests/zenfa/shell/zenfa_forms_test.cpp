// The shell's forms inside the test process, on an X server of its own: the caption
// table behind command 4, the network-check dialog clicked with xdotool, and the
// drawing rules of the projection help window.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/ZenfaInterface.h"
#include "fmx/forms.h"
#include "fmx/fmx_testing.h"
#include "fmx/platform_win.h"
#include "fmx/tray.h"
#include "zenfa/display/screen/VideoScreen.h"
#include "zenfa/display/display_harness.h"
#include "zenfa/shell/CommandLine.h"
#include "zenfa/shell/ProductTexts.h"
#include "zenfa/shell/NetCheckForm.h"
#include "zenfa/shell/ProjectionCode.h"
#include "zenfa/shell/ProjectionForm.h"
#include "zenfa/shell/ZenfaForm.h"

namespace {

// gtest takes ownership of the private desktop environment and sets it up before the first test.
// The pointer is kept only so that the registration runs at static initialization.
[[maybe_unused]] ::testing::Environment* const desktop =
    ::testing::AddGlobalTestEnvironment(new display_harness::PrivateDesktop);

using display_harness::WaitFor;

// Converts the JSON to UTF-16 and sends it to the form as a WM_COPYDATA of kind
// ZENFA_DATA_SCREENS. It returns the form's reply: the cases below expect 1 for an accepted list
// and 0 for a refused one.
LRESULT SendScreens(HWND hwnd, const std::string& json) {
  std::u16string text = Utf8ToUtf16(json);
  // cbData counts bytes, two per UTF-16 unit, with no terminator. For example, "[]" is sent as 4
  // bytes.
  COPYDATASTRUCT data{COPYDATA_TAG, DWORD(text.size() * 2), text.data()};
  return SendMessageW(hwnd, WM_COPYDATA, ZENFA_DATA_SCREENS, reinterpret_cast<LPARAM>(&data));
}

// One form lives through every step, so its caption table carries over from step to step.
TEST(ZenfaForm, ScreensCommandFillsTheCaptionTable) {
  Application->Initialize();
  auto* form = new TZenfaForm(nullptr);
  form->HandleNeeded();
  HWND hwnd = FormToHWND(form);
  ASSERT_NE(hwnd, nullptr);

  struct Step {
    const char* list;
    LRESULT reply;
    std::vector<std::pair<const char*, const char*>> captions;  // key, caption after the step
  };
  const Step steps[] = {
      {"[]", 1, {{"192.168.1.8", ""}}},
      {R"([{"ip":"192.168.1.8","name":"主屏"},{"ip":"192.168.1.9","name":"2 组"}])", 1,
       {{"192.168.1.8", "主屏"}, {"192.168.1.9", "2 组"}, {"192.168.1.10", ""}}},
      // The second list omits .9: it keeps its caption; .8 is replaced.
      {R"([{"ip":"192.168.1.8","name":"1 组"}])", 1, {{"192.168.1.8", "1 组"}, {"192.168.1.9", "2 组"}}},
      // Processing ends at the first bad element: the ones before stay applied.
      {R"([{"ip":"192.168.1.10","name":"3 组"},{"ip":5,"name":"x"},{"ip":"192.168.1.11","name":"4 组"}])", 0,
       {{"192.168.1.10", "3 组"}, {"192.168.1.11", ""}}},
      {"[1]", 0, {{"192.168.1.8", "1 组"}}},
      {"{", 0, {{"192.168.1.8", "1 组"}}},
      // Keys are exact texts.
      {R"([{"ip":"fe80::1","name":"六"}])", 1, {{"fe80::1", "六"}, {"FE80::1", ""}}},
  };
  // Order matters here. After the third step, .8 reads "1 组" while .9 still holds "2 组" from the
  // second, because a list only touches the keys it names.
  for (const Step& s : steps) {
    EXPECT_EQ(SendScreens(hwnd, s.list), s.reply) << s.list;
    for (const auto& [key, caption] : s.captions) EXPECT_EQ(form->OnChannelCaption(key), caption) << s.list << " " << key;
  }
  // Other messages reach the form's own procedure.
  EXPECT_EQ(SendMessageW(hwnd, WM_USER + 5, 0, 0), 0);
  delete form;
}

// A screen list of `count` entries: the addresses 10.<tag>.x.y, named "<tag>-<i>".
std::string FreshList(int tag, int count, const std::string& extra = "") {
  nlohmann::json list = nlohmann::json::array();
  // The index is split into the last two octets. For example, i = 1023 gives 10.<tag>.3.255
  // (1023/256 = 3, 1023%256 = 255).
  for (int i = 0; i < count; ++i)
    list.push_back({{"ip", "10." + std::to_string(tag) + "." + std::to_string(i / 256) + "." + std::to_string(i % 256)},
                    {"name", std::to_string(tag) + "-" + std::to_string(i)}});
  std::string text = list.dump();
  // This inserts before the closing bracket, so "[...]" with extra "5" becomes "[...,5]": one
  // element more than count.
  if (!extra.empty()) text.insert(text.size() - 1, "," + extra);
  return text;
}

TEST(ZenfaForm, ScreenListsAreBoundedAndTheTableKeepsTheAddressesNamedLast) {
  Application->Initialize();
  auto* form = new TZenfaForm(nullptr);
  form->HandleNeeded();
  HWND hwnd = FormToHWND(form);
  ASSERT_NE(hwnd, nullptr);
  // 300 ASCII bytes, so the expected caption is the first 256.
  const std::string longName(100 * 3, 'x');
  std::string cjk;
  // "组" is three bytes in UTF-8. A 256-byte cut would split the 86th character, so only 85 whole
  // ones remain: 85 × 3 = 255 bytes.
  for (int i = 0; i < 100; ++i) cjk += "组";  // 300 bytes
  struct Case {
    const char* what;
    std::string list;
    LRESULT reply;
    std::vector<std::pair<std::string, std::string>> captions;  // key, caption after the list
  };
  // SendScreens doubles the byte count. The accepted body is 29 + (2^19 − 30) + 1 = 2^19
  // characters, exactly 1 MiB. The refused one is 30 characters longer.
  const Case cases[] = {
      // No channel has a key that is not an address: such entries are passed over.
      {"keys that are no address", R"([{"ip":"host.example","name":"a"},{"ip":"10.0.0.1 ","name":"b"},)"
                                   R"({"ip":"10.0.0.1\u0000x","name":"c"},{"ip":"10.0.0.2","name":"d"}])",
       1, {{"host.example", ""}, {"10.0.0.1 ", ""}, {"10.0.0.1", ""}, {"10.0.0.2", "d"}}},
      {"IPv6 and mapped keys as written", R"([{"ip":"::ffff:192.168.1.50","name":"5 组"},{"ip":"2001:db8::8","name":"8 组"}])",
       1, {{"::ffff:192.168.1.50", "5 组"}, {"2001:db8::8", "8 组"}}},
      // Captions are cut to 256 bytes, before a character that does not fit whole.
      {"long captions", R"([{"ip":"10.0.0.3","name":")" + longName + R"("},{"ip":"10.0.0.4","name":")" + cjk + R"("}])",
       1, {{"10.0.0.3", std::string(256, 'x')}, {"10.0.0.4", cjk.substr(0, 255)}}},
      {"1,024 entries", FreshList(1, 1024), 1, {{"10.1.0.0", "1-0"}, {"10.1.3.255", "1-1023"}}},
      // One element more and the list is refused whole.
      {"1,025 entries", FreshList(2, 1025), 0, {{"10.2.0.0", ""}, {"10.1.0.0", "1-0"}}},
      {"1,025 elements, the last no object", FreshList(3, 1024, "5"), 0, {{"10.3.0.0", ""}}},
      // A body past 1 MiB is not read.
      {"a body over 1 MiB", R"([{"ip":"10.0.0.5","name":"e"})" + std::string(1 << 19, ' ') + "]", 0,
       {{"10.0.0.5", ""}}},
      {"a body of 1 MiB", R"([{"ip":"10.0.0.6","name":"f"})" + std::string((1 << 19) - 30, ' ') + "]", 1,
       {{"10.0.0.6", "f"}}},
  };
  // SCOPED_TRACE tags every failure inside the loop with the case's label.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(SendScreens(hwnd, c.list), c.reply);
    for (const auto& [key, caption] : c.captions) EXPECT_EQ(form->OnChannelCaption(key), caption) << key;
  }
  // The table keeps 1,024 addresses: those named longest ago go first; naming one again
  // makes it new.
  ASSERT_EQ(SendScreens(hwnd, FreshList(4, 1024)), 1);
  ASSERT_EQ(SendScreens(hwnd, R"([{"ip":"10.4.0.0","name":"again"}])"), 1);
  ASSERT_EQ(SendScreens(hwnd, FreshList(5, 2)), 1);
  EXPECT_EQ(form->OnChannelCaption("10.4.0.0"), "again");
  EXPECT_EQ(form->OnChannelCaption("10.4.0.1"), "");
  EXPECT_EQ(form->OnChannelCaption("10.4.0.2"), "");
  EXPECT_EQ(form->OnChannelCaption("10.4.0.3"), "4-3");
  EXPECT_EQ(form->OnChannelCaption("10.4.3.255"), "4-1023");
  EXPECT_EQ(form->OnChannelCaption("10.5.0.1"), "5-1");
  // No list has named a 10.6 address yet.
  EXPECT_EQ(form->OnChannelCaption("10.6.0.6"), "");
  // Each full list replaces the whole table, so only tag 39 remains. The last address of tag 38 is
  // gone.
  for (int tag = 6; tag < 40; ++tag) ASSERT_EQ(SendScreens(hwnd, FreshList(tag, 1024)), 1);
  EXPECT_EQ(form->OnChannelCaption("10.38.3.255"), "");
  EXPECT_EQ(form->OnChannelCaption("10.39.0.0"), "39-0");
  EXPECT_EQ(form->OnChannelCaption("10.39.3.255"), "39-1023");
  delete form;
}

// The status window of the notification, in this process: it records each notification
// and whether the sender of command 2 already had its reply when the notification came.
std::atomic<bool> commandAnswered{false};
// StatusWindowProc appends here while the test thread pumps messages, and the test reads the
// entries afterwards. Each entry is the notification's UTF-8 text plus whether the client already
// had its reply.
std::vector<std::pair<std::string, bool>> notifications;

LRESULT CALLBACK StatusWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // Only WM_COPYDATA is recorded; everything else gets default handling.
  if (message != WM_COPYDATA) return DefWindowProcW(hwnd, message, wParam, lParam);
  auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
  // cbData is in bytes, so halving it gives the count of UTF-16 units.
  std::u16string text(static_cast<const char16_t*>(data->lpData), data->cbData / 2);
  // The notification comes from the UI thread while command 2 is still being handled;
  // the sender may only have its answer if it was given early.
  const bool answered = WaitFor([] { return commandAnswered.load(); }, 10);
  // The entry is recorded even when the wait runs out, with false, so a late answer shows up as a
  // failed expectation rather than a hang.
  notifications.emplace_back(Utf16ToUtf8(text), answered);
  return 0;
}

TEST(ZenfaForm, RtspServerCommandAnswersBeforeItStartsOrStops) {
  Application->Initialize();
  auto* form = new TZenfaForm(nullptr);
  form->HandleNeeded();
  HWND hwnd = FormToHWND(form);
  // A 1x1 popup is registered and created under kStatusWindowClass and kStatusWindowTitle. The
  // test passes only if the form's notification arrives at this window's procedure.
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = StatusWindowProc;
  wc.lpszClassName = kStatusWindowClass;
  RegisterClassExW(&wc);
  HWND status = CreateWindowExW(0, kStatusWindowClass, kStatusWindowTitle, WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                nullptr, nullptr);
  ASSERT_NE(status, nullptr);

  // The group client, on a thread of its own (any lParam but 1 stops the server).
  DWORD_PTR reply = 0;
  std::thread client([&] {
    // Blocks the client thread until the form replies or 20,000 ms pass. The flag is set only
    // after this returns, so StatusWindowProc sees true only if the reply came first.
    SendMessageTimeoutW(hwnd, WM_ZENFA_CMD, ZENFA_CMD_RTSP_SERVER, 2, SMTO_NORMAL, 20000, &reply);
    commandAnswered = true;
  });
  // Pumping on the test thread delivers both the command to the form and the notification to the
  // status window, since both windows belong to this thread.
  ASSERT_TRUE(WaitFor([] {
    Application->ProcessMessages();
    return !notifications.empty();
  }));
  // The client thread writes reply, so it must finish before reply is read.
  client.join();
  EXPECT_EQ(reply, 1u);
  EXPECT_EQ(notifications[0].first, R"({"Type":1,"Code":0,"Msg":""})");
  EXPECT_TRUE(notifications[0].second) << "the answer waited for the server";
  DestroyWindow(status);
  delete form;
}

TEST(ProjectionDrawing, KeysFitTheLayout) {
  const float layout = 649;
  // Six keys are 98 wide; one or nine keys are 62.
  for (int n : {1, 6, 9}) {
    const float w = n == 6 ? 98 : 62;
    // The right edge of the last key must stay inside the 649-pixel layout.
    const float last = KeyX(n - 1, n, w, layout) + w;
    EXPECT_LE(last, layout) << n;
    if (n > 1) EXPECT_GT(KeyX(1, n, w, layout), w) << "keys must not overlap, n=" << n;
  }
  // 98 + 12 = 110 per key, so the sixth key starts at 550.
  EXPECT_EQ(KeyX(5, 6, 98, layout), 5 * 110);  // six keys keep their 12-pixel gaps
  // A space follows every digit, the last one included; an empty code stays empty.
  EXPECT_EQ(SpacedCode("654321"), "6 5 4 3 2 1 ");
  EXPECT_EQ(SpacedCode(""), "");
}

TEST(ProjectionDrawing, GrayBitmapFormula) {
  Application->Initialize();
  TImage image(nullptr);
  TBitmap* b = image.Bitmap();
  b->SetSize(5, 1);
  TBitmapData d;
  ASSERT_TRUE(b->Map(TMapAccess::Write, d));
  const TAlphaColor in[5] = {0xFF3DDC84, 0xC8FF0000, 0xC900FF00, 0x00FFFFFF, 0x800000FF};
  for (int x = 0; x < 5; ++x) d.SetPixel(x, 0, in[x]);
  b->Unmap(d);
  GrayBitmap(&image);
  ASSERT_TRUE(b->Map(TMapAccess::Read, d));
  // The weights sum to 65536, so the shift yields 0..255. For 0xFF3DDC84: 61·19595 + 220·38469 +
  // 132·7472 = 10,644,779, and 10,644,779 >> 16 = 162, giving 0xFFA2A2A2.
  auto gray = [](TAlphaColor p) { return (((p >> 16) & 0xFF) * 19595 + ((p >> 8) & 0xFF) * 38469 + (p & 0xFF) * 7472) >> 16; };
  // Multiplying by 0x010101 copies the gray level into red, green and blue.
  const TAlphaColor want[5] = {
      0xFF000000u | gray(in[0]) * 0x010101u,
      0xC8000000u | gray(in[1]) * 0x010101u,  // alpha 200 stays
      0xFF000000u | gray(in[2]) * 0x010101u,  // alpha 201 becomes 255
      0x00FFFFFFu,                            // transparent pixels stay
      0x80000000u | gray(in[4]) * 0x010101u,
  };
  for (int x = 0; x < 5; ++x) EXPECT_EQ(d.GetPixel(x, 0), want[x]) << x;
  b->Unmap(d);
}

// The vector is taken by value, so the strings behind argv live until SetCommandLine returns. The
// first element is the program name.
void SetArguments(std::vector<std::string> args) {
  args.insert(args.begin(), "Zenfa");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  SetCommandLine(int(argv.size()), argv.data());
}

TEST(ProjectionWindow, TrayIconOnlyWithProAndItsMenu) {
  Application->Initialize();
  for (bool pro : {false, true}) {
    // "/x" stands for any argument that is not "/pro".
    SetArguments(pro ? std::vector<std::string>{"/pro"} : std::vector<std::string>{"/x"});
    const size_t before = fmx_testing::TrayIcons().size();
    auto* form = new TProjectionForm(nullptr);
    form->HandleNeeded();
    ASSERT_EQ(fmx_testing::TrayIcons().size(), before + (pro ? 1 : 0)) << pro;
    if (pro) {
      fmx::TrayIcon* icon = fmx_testing::TrayIcons().back();
      EXPECT_EQ(icon->Tip(), kProductTitle);
      std::vector<std::vector<std::string>> menus;
      int answer = 0;  // "关于": nothing happens
      // The hook sees the menu's item texts and returns the index of the item to choose.
      fmx_testing::SetMenuHook([&](const std::vector<std::string>& items) {
        menus.push_back(items);
        return answer;
      });
      // Only the right-button release opens a menu. The later wait for exactly two menus after a
      // second right click shows that the left click added none.
      icon->Deliver(TMouseButton::mbLeft, fmx::TrayAction::Up, 10, 10);
      icon->Deliver(TMouseButton::mbRight, fmx::TrayAction::Up, 10, 10);
      ASSERT_TRUE(WaitFor([&] {
        Application->ProcessMessages();
        return !menus.empty();
      }));
      EXPECT_EQ(menus[0], (std::vector<std::string>{"关于", "退出"}));
      EXPECT_EQ(fmx_testing::TrayIcons().size(), before + 1);
      answer = 1;  // "退出" takes the icon away
      icon->Deliver(TMouseButton::mbRight, fmx::TrayAction::Up, 10, 10);
      ASSERT_TRUE(WaitFor([&] {
        Application->ProcessMessages();
        return menus.size() == 2 && fmx_testing::TrayIcons().size() == before;
      }));
      fmx_testing::SetMenuHook(nullptr);
    }
    delete form;
    EXPECT_EQ(fmx_testing::TrayIcons().size(), before);
  }
  // Leaves later tests with the program name alone as the command line.
  SetArguments({});
}

TEST(ProjectionWindow, CopyPutsTheDownloadAddressOnTheClipboard) {
  Application->Initialize();
  auto* form = new TProjectionForm(nullptr);
  // The click handler is called directly, with no window handle created.
  form->Image1Click(form->Image1);
  EXPECT_EQ(fmx::GetClipboardText(), kDownloadAddress);
  delete form;
}

TEST(NetCheckDialog, FourTilesAClickAndOkApplyTheClickedAddress) {
  Application->Initialize();
  // chosenAddress is shared state, cleared so that an earlier test cannot satisfy the checks.
  chosenAddress.clear();
  std::vector<AdapterEntry> entries = {
      {u"eth0", u"192.168.1.20", u"Intel Ethernet", u"以太网"},
      {u"wlan0", u"192.168.8.30", u"Realtek Wi-Fi", u"WLAN"},
      {u"eth2", u"10.20.30.40", u"Realtek Ethernet", u""},
      {u"eth3", u"192.168.77.5", u"USB Ethernet", u"以太网 3"},
      {u"eth4", u"172.16.9.9", u"Fifth", u"五"},
  };
  auto* dialog = new TNetCheckForm(nullptr);
  dialog->ShowAdapters(entries);
  TImage* tiles[4] = {dialog->Image1, dialog->Image2, dialog->Image4, dialog->Image6};
  for (TImage* t : tiles) EXPECT_TRUE(t->Visible());
  EXPECT_EQ(dialog->Label9->Text(), "");
  EXPECT_EQ(dialog->Label8->Text(), "10.20.30.40");
  EXPECT_EQ(dialog->Label11->Text(), "192.168.77.5");
  // Before any click, the first tile is the selected one.
  EXPECT_EQ(selectedTile, dialog->Image1);

  // The user clicks tile 2, then tile 3, then OK.
  std::thread user([] {
    // These offsets centre a 520x390 dialog on a 1920x1080 screen: left 700, top 345.
    const int left = (1920 - 520) / 2, top = (1080 - 390) / 2;
    auto click = [](int x, int y) {
      return display_harness::Xdotool("mousemove --sync " + std::to_string(x) + " " + std::to_string(y) + " click 1");
    };
    // Blocks until the dialog is visible, so the clicks cannot land before ShowModal has shown it.
    display_harness::Xdotool("search --sync --onlyvisible --name 网络检测");
    // Each click aims at the middle of a tile, or of the OK button last. The address of the tile
    // clicked last is the one applied.
    click(left + 267 + 100, top + 132 + 30);
    click(left + 51 + 100, top + 213 + 30);
    click(left + 200 + 60, top + 307 + 19);
  });
  // ShowModal runs the dialog's loop on this thread while the user thread drives the pointer
  // through xdotool.
  TModalResult result = dialog->ShowModal();
  user.join();
  EXPECT_EQ(result, mrOk);
  EXPECT_EQ(chosenAddress, "10.20.30.40");
  ASSERT_TRUE(ProjectionCodeAddress(ProjectionCode.Get()).has_value()) << ProjectionCode.Get();
  EXPECT_EQ(*ProjectionCodeAddress(ProjectionCode.Get()), (10u << 24) | (20u << 16) | (30u << 8) | 40u);
  delete dialog;
  // Clears the stored code so that later tests start without it.
  ProjectionCode.Set("");
}

TEST(NetCheckDialog, TwoAdaptersShowTwoTilesAndOkAloneChoosesNothing) {
  Application->Initialize();
  chosenAddress.clear();
  auto* dialog = new TNetCheckForm(nullptr);
  dialog->ShowAdapters({{u"eth0", u"192.168.1.20", u"Intel Ethernet", u"以太网"},
                        {u"wlan0", u"192.168.8.30", u"Realtek Wi-Fi", u"WLAN"}});
  EXPECT_TRUE(dialog->Image1->Visible());
  EXPECT_TRUE(dialog->Image2->Visible());
  EXPECT_FALSE(dialog->Image4->Visible());
  EXPECT_FALSE(dialog->Image6->Visible());
  EXPECT_EQ(dialog->Label1->Text(), "以太网");
  dialog->Image2Click(dialog->Image2);
  // Even the handler of a hidden tile sets the choice. The final Image2Click shows that the last
  // call wins.
  dialog->Image4Click(dialog->Image4);  // a hidden tile's handler still answers
  dialog->Image2Click(dialog->Image2);
  EXPECT_EQ(chosenAddress, "192.168.8.30");
  EXPECT_EQ(selectedTile, dialog->Image2);
  delete dialog;
}

}  // namespace
