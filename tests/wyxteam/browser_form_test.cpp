// The browser window in the test process, with a real browser of the layer and the real
// WyxSubProcess: a secondary window whose address fails shows the program's error page;
// a cancelled load (-3) leaves the window as it was while a real failure hides the main
// window; a finished download reported twice is opened once, and the progress bar shows
// while it runs.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "fmx/fmx_testing.h"
#include "win32/win32_testing.h"
#include "wyxsubprocess/browser_fixture.h"
#include "wyxsubprocess/web_peer.h"
#include "wyxteam/Utils.h"
#include "wyxteam/uBrowserForm.h"
#include "wyxteam/uSysConfig.h"

namespace fs = std::filesystem;

namespace {

// A loopback port nothing listens on.
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// The form as a user has it, with the error codes its browser reported.
struct ShownForm {
  explicit ShownForm(const std::string& url, bool main = false)
      : form(main ? std::make_unique<TBrowserForm>(nullptr) : std::make_unique<TBrowserForm>(nullptr, url)) {
    auto handler = form->FMXChromium1->OnLoadError;
    form->FMXChromium1->OnLoadError = [this, handler](TObject* s, const ICefFramePtr& f, int code, const std::string& text,
                                                      const std::string& failed) {
      errors.push_back(code);
      handler(s, f, code, text, failed);
    };
    auto end = form->FMXChromium1->OnLoadEnd;
    form->FMXChromium1->OnLoadEnd = [this, end](TObject* s, const ICefFramePtr& f, int status) {
      ++loadEnds;
      end(s, f, status);
    };
    form->Show();
    EXPECT_TRUE(PumpUntil([&] { return form->BrowserCreated() && form->Caption() == "Lumora"; }, 20000));
  }
  std::string Url() { return form->FMXChromium1->MainFrame()->GetUrl(); }
  std::unique_ptr<TBrowserForm> form;
  std::vector<int> errors;
  int loadEnds = 0;
};

const std::string kErrorPage = GetAppDir() + "ErrorPage/index.html";

class BrowserFormTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fs::create_directories(fs::path(kErrorPage).parent_path());
    std::ofstream(kErrorPage) << "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>出错了</title></head></html>";
  }
  void SetUp() override {
    Application->Initialize();
    StartRuntime();
  }
  void TearDown() override { Application->ProcessMessages(); }
};

TEST_F(BrowserFormTest, ASecondaryWindowWhoseAddressFailsShowsTheErrorPage) {
  const std::string missing = "file://" + std::string(LUMORA_BINARY_DIR) + "/no-such-page.html";
  ShownForm w(missing);
  ASSERT_TRUE(PumpUntil([&] { return w.form->Caption() == "出错了"; }, 30000)) << w.form->Caption();
  EXPECT_EQ(w.Url(), "file://" + kErrorPage);
  EXPECT_EQ(w.errors, std::vector<int>{-6});
  EXPECT_EQ(w.loadEnds, 1);
  EXPECT_TRUE(w.form->Visible());
  // An address of the error page itself that fails is not answered with the error page
  // again (no loop).
  const std::string missingError = "file://" + GetAppDir() + "ErrorPage/missing.html";
  w.form->LoadURL(missingError);
  ASSERT_TRUE(PumpUntil([&] { return w.errors.size() == 2; }, 30000));
  PumpUntil([] { return false; }, 500);
  EXPECT_EQ(w.errors.size(), 2u);
  EXPECT_EQ(w.loadEnds, 1);
}

// A navigation that turns into a download ends its load as cancelled (-3): the window
// stays as it was (the download asks for its name, here refused).
TEST_F(BrowserFormTest, ACancelledLoadLeavesTheWindowAsItWas) {
  const fs::path served = fs::path(LUMORA_BINARY_DIR) / "browser-form-served";
  fs::create_directories(served);
  std::ofstream(served / "notes.bin") << "notes";
  WebPeer web(served.string(), false);
  for (bool main : {false, true}) {
    fmx_testing::DialogRecorder dialogs;
    dialogs.Script(mrCancel);
    ShownForm w("", main);
    const std::string caption = w.form->Caption();
    w.form->LoadURL(web.Origin() + "/notes.bin");
    ASSERT_TRUE(PumpUntil([&] { return !w.errors.empty(); }, 20000)) << "main " << main;
    EXPECT_EQ(w.errors, std::vector<int>{-3});
    ASSERT_TRUE(PumpUntil([&] { return !dialogs.Calls().empty(); }, 20000));
    EXPECT_EQ(dialogs.Calls()[0].Kind, "save");
    EXPECT_EQ(dialogs.Calls()[0].Text, "notes.bin");
    PumpUntil([] { return false; }, 500);
    EXPECT_TRUE(w.form->Visible()) << "main " << main;
    EXPECT_EQ(w.form->Caption(), caption);
    EXPECT_EQ(w.loadEnds, 0) << "no error page";
    if (!main) continue;
    // A real failure hides the main window, and shows it no error page.
    w.form->LoadURL("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/");
    ASSERT_TRUE(PumpUntil([&] { return w.errors.size() == 2; }, 20000));
    EXPECT_EQ(w.errors.back(), -102);
    EXPECT_TRUE(PumpUntil([&] { return !w.form->Visible(); }, 5000));
    PumpUntil([] { return false; }, 500);
    EXPECT_EQ(w.loadEnds, 0) << "no error page";
  }
}

// The caption bar's buttons as the X server shows them: normal, hovered by the pointer,
// and the middle one with the restore picture while the form is maximised.
TEST_F(BrowserFormTest, CaptionButtonsAreDrawnInTheirStates) {
  ShownForm w("");
  const unsigned long xid = ShowAndFind(*w.form);
  ASSERT_NE(xid, 0u);
  const std::string window = std::to_string(xid);
  // Buttons sit flush with the right of the caption bar, inside the 5-pixel margin: the
  // close button's picture at width - 45, the middle one's at width - 83, both at y 5.
  auto dark = [](uint32_t c) { return Near(c, 0x333333, 60); };
  auto white = [](uint32_t c) { return Near(c, 0xFFFFFF, 8); };
  struct Probe {
    const char* what;
    int dx, dy;  // within the button's picture
    std::function<bool(uint32_t)> close, middle;
  };
  auto check = [&](const char* state, const std::vector<Probe>& probes) {
    Shot shot = ShotWhere(*w.form, xid, [&](const Shot& s) {
      for (const Probe& p : probes)
        if (!p.close(s.At(s.width - 45 + p.dx, 5 + p.dy)) || !p.middle(s.At(s.width - 83 + p.dx, 5 + p.dy)))
          return false;
      return true;
    });
    for (const Probe& p : probes) {
      EXPECT_TRUE(p.close(shot.At(shot.width - 45 + p.dx, 5 + p.dy)))
          << state << ", close, " << p.what << ": " << std::hex << shot.At(shot.width - 45 + p.dx, 5 + p.dy);
      EXPECT_TRUE(p.middle(shot.At(shot.width - 83 + p.dx, 5 + p.dy)))
          << state << ", middle, " << p.what << ": " << std::hex << shot.At(shot.width - 83 + p.dx, 5 + p.dy);
    }
  };
  auto any = [](uint32_t) { return true; };
  auto move = [&](int x, int y) { RunTool({"xdotool", "mousemove", "--window", window, std::to_string(x), std::to_string(y)}); };
  // The cross's middle, a corner of the picture, the maximise square's bottom right and
  // the restore picture's front square's right side (inside the maximise square).
  check("normal", {{"glyph", 20, 15, dark, white},
                   {"corner", 2, 2, white, white},
                   {"max side", 24, 20, any, dark},
                   {"restore side", 22, 16, any, white}});
  // The pointer comes into the window first: a control hears it enter as it moves.
  move(w.form->Width() / 2, 15);
  move(w.form->Width() - 45 + 2, 7);
  check("close hovered", {{"corner", 2, 2, [](uint32_t c) { return Near(c, 0xE81123, 12); }, white},
                          {"glyph", 20, 15, [](uint32_t c) { return Near(c, 0xFFFFFF, 60); }, white}});
  move(w.form->Width() - 83 + 2, 7);
  check("middle hovered", {{"corner", 2, 2, white, [](uint32_t c) { return Near(c, 0xE5E5E5, 12); }}});
  // Pressed, then released: a click, which maximises the form.
  RunTool({"xdotool", "mousedown", "1"});
  check("middle pressed", {{"corner", 2, 2, white, [](uint32_t c) { return Near(c, 0xCCCCCC, 12); }}});
  RunTool({"xdotool", "mouseup", "1"});
  ASSERT_TRUE(PumpUntil([&] { return w.form->WindowState() == TWindowState::wsMaximized; }));
  move(w.form->Width() / 2, 15);
  check("maximised", {{"corner", 2, 2, white, white}, {"max side", 24, 20, any, white}, {"restore side", 22, 16, any, dark}});
  w.form->MaxLayout->Click();
  check("restored", {{"max side", 24, 20, any, dark}, {"restore side", 22, 16, any, white}});
}

// The two context-menu commands as the runtime would raise them: 26501 runs the page's
// Wyx.showSignCode('中文'), 26502 opens the developer tools; other ids do nothing.
TEST_F(BrowserFormTest, ContextMenuCommandsRunTheSignCodeAndOpenTheDeveloperTools) {
  const std::string page = GetAppDir() + "sign-page/index.html";
  fs::create_directories(fs::path(page).parent_path());
  std::ofstream(page) << "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>page</title></head><body><script>"
                         "Wyx.showSignCode=function(t){document.title='sign '+t;};</script></body></html>";
  ShownForm w("file://" + page);
  ASSERT_TRUE(PumpUntil([&] { return w.form->Caption() == "page"; }, 30000)) << w.form->Caption();
  TFMXChromium* c = w.form->FMXChromium1;
  c->OnContextMenuCommand(c, c->MainFrame(), 26503, 10, 10);
  PumpUntil([] { return false; }, 300);
  EXPECT_EQ(w.form->Caption(), "page");
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(c->View());
  EXPECT_EQ(webkit_web_inspector_get_web_view(inspector), nullptr);
  c->OnContextMenuCommand(c, c->MainFrame(), 26501, 10, 10);
  EXPECT_TRUE(PumpUntil([&] { return w.form->Caption() == "sign 中文"; }, 20000)) << w.form->Caption();
  c->OnContextMenuCommand(c, c->MainFrame(), 26502, 10, 10);
  EXPECT_TRUE(PumpUntil([&] { return webkit_web_inspector_get_web_view(inspector) != nullptr; }, 20000));
  webkit_web_inspector_close(inspector);
}

// Runs a function body in the form's page and answers its value (through the caption).
std::string EvalIn(TBrowserForm& form, const std::string& body) {
  static int n = 0;
  const std::string marker = "#" + std::to_string(++n);
  form.FMXChromium1->ExecuteJavaScript("document.title=(function(){" + body + "})()+'" + marker + "';", "about:blank", 0);
  std::string got;
  PumpUntil([&] {
    const std::string& c = form.Caption();
    if (c.size() < marker.size() || c.compare(c.size() - marker.size(), marker.size(), marker) != 0) return false;
    got = c.substr(0, c.size() - marker.size());
    return true;
  }, 20000);
  return got;
}

// The main window's page may read any file (the group's page needs universal access), so
// that window loads file addresses only from the program's "mulit/" and "ErrorPage/"
// folders; a secondary window has neither the access nor the limit.
TEST_F(BrowserFormTest, UniversalFileAccessOnlyInTheMainWindowWhichLoadsFilesOnlyFromItsFolders) {
  const std::string page = GetAppDir() + "mulit/access.html";
  const std::string outside = std::string(LUMORA_BINARY_DIR) + "/outside-page.html";
  const std::string data = std::string(LUMORA_BINARY_DIR) + "/access-data.txt";
  std::ofstream(page) << "<!DOCTYPE html><html><head><title>access</title></head></html>";
  std::ofstream(outside) << "<!DOCTYPE html><html><head><title>outside</title></head></html>";
  std::ofstream(data) << "secret";
  const std::string read = "try{var x=new XMLHttpRequest();x.open('GET','file://" + data +
                           "',false);x.send();return x.responseText;}catch(e){return 'error';}";
  for (bool main : {true, false}) {
    ShownForm w("", main);
    w.form->LoadURL("file://" + page);
    ASSERT_TRUE(PumpUntil([&] { return w.form->Caption() == "access"; }, 30000)) << w.form->Caption();
    EXPECT_EQ(EvalIn(*w.form, read), main ? "secret" : "error") << "main " << main;
    const int ends = w.loadEnds;
    w.form->LoadURL("file://" + outside);
    if (main) {
      PumpUntil([] { return false; }, 1500);
      EXPECT_EQ(w.loadEnds, ends);
      EXPECT_EQ(w.Url(), "file://" + page);
    } else {
      EXPECT_TRUE(PumpUntil([&] { return w.form->Caption() == "outside"; }, 30000)) << w.form->Caption();
    }
  }
}

// A page's window.close() raises the browser's close event, which the window answers as
// it answers its close button: a secondary window closes (its browser first), the main
// window only hides and keeps its browser.
TEST_F(BrowserFormTest, APagesWindowCloseClosesASecondaryWindowAndHidesTheMainOne) {
  const std::string page = GetAppDir() + "mulit/closing.html";
  std::ofstream(page) << "<!DOCTYPE html><html><head><title>closing</title></head></html>";
  for (bool main : {false, true}) {
    SCOPED_TRACE(main ? "main" : "secondary");
    ShownForm w(main ? "" : "file://" + page, main);
    if (main) w.form->LoadURL("file://" + page);
    ASSERT_TRUE(PumpUntil([&] { return w.form->Caption() == "closing"; }, 30000)) << w.form->Caption();
    w.form->Show();  // the main window hid at its load end
    ASSERT_TRUE(PumpUntil([&] { return w.form->Visible(); }, 5000));
    w.form->FMXChromium1->ExecuteJavaScript("window.close()", "about:blank", 0);
    EXPECT_TRUE(PumpUntil([&] { return !w.form->Visible(); }, 20000));
    if (main) {
      PumpUntil([] { return false; }, 1000);
      EXPECT_TRUE(w.form->BrowserCreated());
    } else {
      EXPECT_TRUE(PumpUntil([&] { return !w.form->BrowserCreated(); }, 20000));
    }
  }
}

TEST_F(BrowserFormTest, AFinishedDownloadReportedTwiceIsOpenedOnce) {
  const fs::path dir = fs::path(LUMORA_BINARY_DIR) / "browser-form-download";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path record = dir / "opened", opener = dir / "opener";
  std::ofstream(opener) << "#!/bin/sh\necho \"$*\" >> '" << record.string() << "'\n";
  fs::permissions(opener, fs::perms::owner_all);
  win32_testing::SetShellOpener(opener.string());
  SysConfig = std::make_unique<TSysConfig>();
  SysConfig->FHost = "127.0.0.1";
  std::ofstream(dir / "notes.bin") << "notes";

  ShownForm w("", true);
  ICefDownloadItem item;
  item.Id = 4242;
  item.Url = "http://127.0.0.1:8000/notes.bin?id=1&open=1";
  item.FullPath = (dir / "notes.bin").string();
  item.PercentComplete = 50;
  item.IsInProgress = true;
  w.form->FMXChromium1->OnDownloadUpdated(w.form->FMXChromium1, item);
  EXPECT_TRUE(w.form->DownloadPb->Visible());
  EXPECT_EQ(w.form->DownloadPb->Value(), 50);
  item.PercentComplete = 100;
  item.IsInProgress = false;
  item.IsComplete = true;
  for (int i = 0; i < 2; ++i) w.form->FMXChromium1->OnDownloadUpdated(w.form->FMXChromium1, item);
  EXPECT_FALSE(w.form->DownloadPb->Visible());
  ASSERT_TRUE(PumpUntil([&] { return fs::exists(record); }, 10000));
  PumpUntil([] { return false; }, 500);
  std::ifstream in(record);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  EXPECT_EQ(lines, std::vector<std::string>{(dir / "notes.bin").string()});
  // Opening it closed the window; the main window only hides.
  EXPECT_TRUE(PumpUntil([&] { return !w.form->Visible(); }, 5000));
  win32_testing::SetShellOpener("");
  SysConfig.reset();
}

}  // namespace

int main(int argc, char** argv) { return RunBrowserTests(argc, argv); }
