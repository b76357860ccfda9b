// A browser of the layer in a form of the test process, with WyxSubProcess as the
// runtime's child executable, for the page-bridge tests.
#pragma once

#include <gio/gio.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include <memory>
#include <string>
#include <vector>

#include "cef/uCEFApplication.h"
#include "cef/uFMXChromium.h"
#include "fmx/forms.h"
#include "platform/fmx/form_probe.h"

inline const std::string kBin = LUMORA_BIN_DIR;

// The web processes run in WebKit's sandbox, which hands them the session bus through a
// proxy: the test program gets a bus of its own (the test scripts point the variable at
// no bus at all, so that nothing starts one through the X server).
class PrivateSessionBus : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string out;
    ASSERT_EQ(RunTool({"dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"}, &out), 0);
    size_t nl = out.find('\n');
    ASSERT_NE(nl, std::string::npos) << out;
    setenv("DBUS_SESSION_BUS_ADDRESS", out.substr(0, nl).c_str(), 1);
    pid_ = std::atoi(out.c_str() + nl + 1);
  }
  void TearDown() override {
    // GLib ends a process whose session bus goes away (it raises SIGTERM in itself);
    // this bus going is the test's own doing, and the program must still end cleanly.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_set_exit_on_close(bus, FALSE);
      g_object_unref(bus);
    }
    if (pid_ > 0) kill(pid_, SIGTERM);
  }

 private:
  int pid_ = 0;
};

// Starts the runtime once for the test program (a web context lives as long as its
// process). Hosts may be trusted before the first browser is made.
inline void StartRuntime(std::vector<std::string> trustedHosts = {}) {
  if (GlobalCEFApp) return;
  GlobalCEFApp = new TCefApplication;
  GlobalCEFApp->FrameworkDirPath = kBin + "/cef";
  GlobalCEFApp->RootCache = kBin + "/test-cef-data";
  GlobalCEFApp->Cache = kBin + "/test-cef-data/cache";
  GlobalCEFApp->NoSandbox = false;
  GlobalCEFApp->IgnoreCertificateErrors = true;
  GlobalCEFApp->Locale = "zh-CN";
  GlobalCEFApp->AllowUniversalAccessFromFileUrls = true;
  GlobalCEFApp->BrowserSubprocessPath = kBin + "/WyxSubProcess";
  GlobalCEFApp->TrustedHosts = std::move(trustedHosts);
  ASSERT_TRUE(GlobalCEFApp->StartMainProcess());
}

// A form with one browser; what its events said, kept for the test.
class BrowserWindow {
 public:
  BrowserWindow() {
    form_ = std::make_unique<TForm>(nullptr);
    form_->SetBounds(0, 0, 640, 480);
    parent_ = new TFMXWindowParent(form_.get());
    parent_->SetParent(form_.get());
    parent_->SetAlign(TAlignLayout::Client);
    chromium_ = new TFMXChromium(form_.get());
    chromium_->OnTitleChange = [this](TObject*, const std::string& t) { titles.push_back(t); };
    chromium_->OnLoadEnd = [this](TObject*, const ICefFramePtr&, int) { ++loadEnds; };
    chromium_->OnLoadError = [this](TObject*, const ICefFramePtr&, int code, const std::string&, const std::string&) {
      errors.push_back(code);
    };
    form_->Show();
  }
  TFMXChromium* Chromium() { return chromium_; }
  bool Load(const std::string& url) {
    if (!chromium_->Initialized()) return chromium_->CreateBrowser(parent_, url);
    chromium_->LoadURL(url);
    return true;
  }
  // Runs script (a function body) in the page and waits for the value it returns, which
  // comes back through the page's title.
  std::string Eval(const std::string& script, int timeoutMs = 20000) {
    const std::string marker = "#" + std::to_string(++evals_);
    return Titled("document.title=(function(){" + script + "})()+'" + marker + "';", marker, timeoutMs);
  }
  // The same for an expression whose value is a promise: its value, or "error".
  std::string EvalAsync(const std::string& expression, int timeoutMs = 20000) {
    const std::string marker = "#" + std::to_string(++evals_);
    return Titled("Promise.resolve().then(function(){return " + expression +
                      "}).then(function(v){document.title=String(v)+'" + marker + "';},function(){document.title='error" +
                      marker + "';});",
                  marker, timeoutMs);
  }
  // Loads url and waits for its load to end (true) or fail (false).
  bool LoadAndWait(const std::string& url, int timeoutMs = 30000) {
    const int ends = loadEnds;
    const size_t failures = errors.size();
    if (!Load(url)) return false;
    PumpUntil([&] { return loadEnds > ends || errors.size() > failures; }, timeoutMs);
    return loadEnds > ends;
  }
  std::vector<std::string> titles;
  std::vector<int> errors;
  int loadEnds = 0;

 private:
  // Runs code and waits for a title that ends with marker; the title without it.
  std::string Titled(const std::string& code, const std::string& marker, int timeoutMs) {
    const size_t before = titles.size();
    chromium_->ExecuteJavaScript(code, "about:blank", 0);
    std::string got;
    PumpUntil(
        [&] {
          for (size_t i = before; i < titles.size(); ++i)
            if (titles[i].size() >= marker.size() && titles[i].compare(titles[i].size() - marker.size(), marker.size(), marker) == 0) {
              got = titles[i].substr(0, titles[i].size() - marker.size());
              return true;
            }
          return false;
        },
        timeoutMs);
    return got;
  }

  std::unique_ptr<TForm> form_;
  TFMXWindowParent* parent_;
  TFMXChromium* chromium_;
  int evals_ = 0;
};

inline std::string FileUrl(const std::string& path) { return "file://" + path; }

// The main of a browser test program: an X server and a session bus of its own, then the
// program's own environment when it has one.
inline int RunBrowserTests(int argc, char** argv, ::testing::Environment* own = nullptr) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new PrivateDesktop);
  ::testing::AddGlobalTestEnvironment(new PrivateSessionBus);
  if (own) ::testing::AddGlobalTestEnvironment(own);
  return RUN_ALL_TESTS();
}
