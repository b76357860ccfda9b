// What the browser trusts, through a real WebKit browser of the layer and real servers:
// certificate errors are accepted for the trusted host alone (a self-signed HTTPS server
// of python's ssl), and Wyx exists only in frames whose document comes from the
// program's folder or from a trusted host. The same servers reached as "localhost" stand
// for another host.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include "cef/file_address.h"
#include "wyxsubprocess/browser_fixture.h"
#include "wyxsubprocess/web_peer.h"

namespace fs = std::filesystem;

namespace {

// Each test process writes its own pages: the runner starts the cases of this program as
// processes side by side, and a page naming one process's server port, or a page being
// rewritten while another process loads it, must never reach the other.
const std::string kOwn = "-" + std::to_string(getpid());
const fs::path kPages = fs::path(LUMORA_BINARY_DIR) / ("trust-pages" + kOwn);    // served
const fs::path kAppPages = fs::path(kBin) / ("trust-test" + kOwn);                // in the program's folder
const fs::path kOutside = fs::path(LUMORA_BINARY_DIR) / ("trust-outside" + kOwn);  // a file elsewhere

void Write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

constexpr char kProbe[] = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>probe</title></head></html>";

// The servers and the runtime, once for the test program: a web context lives as long as
// its process, and each web process learns the trusted hosts when it starts.
class Servers : public ::testing::Environment {
 public:
  void SetUp() override {
    Write(kPages / "text.txt", "from the host");
    Write(kPages / "probe.html", kProbe);
    Write(kPages / "child.html",
          "<!DOCTYPE html><script>parent.postMessage(location.host+'='+typeof Wyx,'*');</script>");
    Write(kOutside / "probe.html", kProbe);
    https = std::make_unique<WebPeer>(kPages.string(), true);
    http = std::make_unique<WebPeer>(kPages.string(), false);
    // A page of the program's own with a frame from the trusted host and one from another.
    Write(kAppPages / "probe.html", kProbe);
    Write(kAppPages / "frames.html",
          "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title></title></head><body><script>"
          "var seen=[];addEventListener('message',function(e){seen.push(e.data);"
          "if(seen.length==2)document.title=seen.sort().join(',');});</script>"
          "<iframe src=\"" + http->Origin() + "/child.html\"></iframe>"
          "<iframe src=\"" + http->Origin("localhost") + "/child.html\"></iframe></body></html>");
    Application->Initialize();
    StartRuntime({"127.0.0.1:" + std::to_string(https->Port()), "127.0.0.1:" + std::to_string(http->Port())});
  }
  void TearDown() override {
    https.reset();
    http.reset();
    for (const fs::path& folder : {kPages, kAppPages, kOutside}) fs::remove_all(folder);
  }
  static inline std::unique_ptr<WebPeer> https, http;
};

class TrustTest : public ::testing::Test {
 protected:
  void TearDown() override { Application->ProcessMessages(); }
  WebPeer& Https() { return *Servers::https; }
  WebPeer& Http() { return *Servers::http; }
};

std::string Fetch(const std::string& url) { return "fetch('" + url + "').then(function(r){return r.text();})"; }

TEST_F(TrustTest, TheTrustedHostsSelfSignedCertificateIsAcceptedAndNoOtherHosts) {
  BrowserWindow w;
  ASSERT_TRUE(w.LoadAndWait(FileUrl((kAppPages / "probe.html").string())));
  // The page's own requests: to the trusted host they pass, to another name of the same
  // server (whose certificate names it too) they fail; plain HTTP there shows the name
  // itself reaches the server.
  EXPECT_EQ(w.EvalAsync(Fetch(Https().Origin() + "/text.txt")), "from the host");
  EXPECT_EQ(w.EvalAsync(Fetch(Https().Origin("localhost") + "/text.txt")), "error");
  EXPECT_EQ(w.EvalAsync(Fetch(Http().Origin("localhost") + "/text.txt")), "from the host");
  // The browser itself navigating there: the trusted host's page loads, the other fails.
  EXPECT_TRUE(w.LoadAndWait(Https().Origin() + "/probe.html"));
  EXPECT_EQ(w.Eval("return document.title"), "probe");
  EXPECT_FALSE(w.LoadAndWait(Https().Origin("localhost") + "/probe.html"));
  ASSERT_FALSE(w.errors.empty());
  EXPECT_NE(w.errors.back(), -3);
}

TEST_F(TrustTest, WyxExistsOnlyInFramesOfTheProgramOrTheTrustedHost) {
  const std::vector<std::pair<std::string, std::string>> pages = {
      {FileUrl((kAppPages / "probe.html").string()), "object"},
      {FileUrl((kOutside / "probe.html").string()), "undefined"},
      {Https().Origin() + "/probe.html", "object"},
      {Http().Origin() + "/probe.html", "object"},
      {Http().Origin("localhost") + "/probe.html", "undefined"},
  };
  BrowserWindow w;
  for (const auto& [url, wyx] : pages) {
    ASSERT_TRUE(w.LoadAndWait(url)) << url;
    EXPECT_EQ(w.Eval("return typeof Wyx+','+typeof __cefNativeCall"), wyx + "," + (wyx == "object" ? "function" : "undefined"))
        << url;
  }
  // Frames of one page: each gets what its own document's origin allows.
  const std::string want = "127.0.0.1:" + std::to_string(Http().Port()) + "=object,localhost:" +
                           std::to_string(Http().Port()) + "=undefined";
  ASSERT_TRUE(w.LoadAndWait(FileUrl((kAppPages / "frames.html").string())));
  EXPECT_TRUE(PumpUntil([&] { return !w.titles.empty() && w.titles.back() == want; }, 20000))
      << (w.titles.empty() ? "" : w.titles.back());
}

// Both folder rules, the main window's limit on the files it loads (here the folder of the
// test's own pages) and the trust that gives Wyx (the program's folder, which holds that
// folder), read the address's path alone: a fragment or query changes nothing, escapes are
// decoded, and links are followed, also out of the folder.
TEST_F(TrustTest, BothFolderRulesReadTheResolvedPathOfTheAddressAlone) {
  const std::string app = kAppPages.string(), out = kOutside.string();
  Write(kAppPages / "start.html", kProbe);
  Write(kAppPages / "a b.html", kProbe);
  Write(kAppPages / "主.html", kProbe);
  fs::create_directories(kAppPages / "sub");
  std::error_code ec;
  fs::remove(kAppPages / "link.html", ec);
  fs::remove(kAppPages / "out", ec);
  fs::create_symlink(kOutside / "probe.html", kAppPages / "link.html");
  fs::create_directory_symlink(kOutside, kAppPages / "out");
  std::string up;
  for (int i = 0; i < 40; ++i) up += "/..";
  struct Case {
    std::string url;
    bool inside;  // loaded by the limited window, and given Wyx
  };
  const std::vector<Case> cases = {
      {FileUrl(app + "/probe.html#top"), true},
      {FileUrl(app + "/probe.html?x=1#y"), true},
      {FileUrl(app + "/a%20b.html"), true},
      {FileUrl(app + "/%E4%B8%BB.html"), true},
      {FileUrl(app + "/sub/../probe.html"), true},
      {FileUrl(out + "/probe.html?" + up + app + "/probe.html"), false},
      {FileUrl(out + "/probe.html#" + up + app + "/probe.html"), false},
      {FileUrl(app + "/link.html"), false},
      {FileUrl(app + "/out/probe.html"), false},
      {FileUrl(app + "/%2E%2E/%2e%2e/trust-outside" + kOwn + "/probe.html"), false},
  };
  BrowserWindow limited, open;
  limited.Chromium()->FileUrlFolders = {app + "/"};
  const std::string start = FileUrl(app + "/start.html");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // The limited window starts from another document of its folder each time.
    ASSERT_TRUE(limited.LoadAndWait(start));
    const int ends = limited.loadEnds;
    if (c.inside) {
      EXPECT_TRUE(limited.LoadAndWait(c.url));
      EXPECT_EQ(limited.Eval("return document.title"), "probe");
    } else {
      limited.Load(c.url);
      PumpUntil([] { return false; }, 1000);
      EXPECT_EQ(limited.loadEnds, ends);
      EXPECT_EQ(limited.Chromium()->MainFrame()->GetUrl(), start);
    }
    ASSERT_TRUE(open.LoadAndWait(start));
    ASSERT_TRUE(open.LoadAndWait(c.url));
    EXPECT_EQ(open.Eval("return document.title+','+typeof Wyx"), std::string("probe,") + (c.inside ? "object" : "undefined"));
  }
}

// A browser destroyed while the trusted hosts' certificates are still being fetched (one
// host takes the connection and never answers it, so its handshake waits out its time):
// a browser made again on the same component loads all the same.
TEST_F(TrustTest, ABrowserMadeAgainAfterOneWentDuringTheHandshakeLoads) {
  int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(listen(silent, 8), 0);
  getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string host = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  GlobalCEFApp->TrustedHosts.push_back(host);
  const std::string page = FileUrl((kAppPages / "probe.html").string());
  {
    BrowserWindow w;
    TFMXChromium* c = w.Chromium();
    ASSERT_TRUE(w.Load(page));
    PumpUntil([] { return false; }, 300);
    EXPECT_EQ(w.loadEnds, 0) << "the silent host's handshake holds the load";
    c->CloseBrowser(true);
    ASSERT_TRUE(PumpUntil([&] { return !c->Initialized(); }, 10000));
    // Its handshakes end by their time-out (5 s) at the latest.
    EXPECT_TRUE(w.LoadAndWait(page, 30000));
    EXPECT_EQ(w.Eval("return document.title"), "probe");
  }
  GlobalCEFApp->TrustedHosts.pop_back();
  close(silent);
}

// The resolution of a path: links followed wherever they stand (one whose target is
// missing too), ".." taken after them, what is missing kept as written, loops refused.
TEST(FilePathTest, ResolvedAsTheFileSystemResolvesIt) {
  const fs::path root = fs::path(LUMORA_BINARY_DIR) / ("resolve" + kOwn);
  fs::remove_all(root);
  fs::create_directories(root / "real" / "deep");
  fs::create_directory_symlink(root / "real" / "deep", root / "abs");
  fs::create_directory_symlink("real/deep", root / "rel");
  fs::create_symlink(root / "gone" / "file", root / "dangling");
  fs::create_symlink("loop2", root / "loop1");
  fs::create_symlink("loop1", root / "loop2");
  const std::string r = root.string();
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {r + "/abs/x", r + "/real/deep/x"},
      {r + "/rel/x", r + "/real/deep/x"},
      {r + "/abs/../y", r + "/real/y"},
      {r + "/./real//deep/./z", r + "/real/deep/z"},
      {r + "/dangling", r + "/gone/file"},
      {r + "/missing/../real", r + "/real"},
      {r + "/loop1", std::nullopt},
      {"/../..", "/"},
      {"relative/path", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cefpath::Resolve(in), want) << in;
  const std::vector<std::pair<std::string, std::optional<std::string>>> uris = {
      {"file:///a/b%20c.html?q=/../x#/../y", "/a/b c.html"},
      {"file://localhost/a", "/a"},
      {"file://elsewhere/a", std::nullopt},
      {"file:///a/%00b", std::nullopt},
      {"https://h/a", std::nullopt},
      {"file:///a/%E4%B8%BB", "/a/主"},
  };
  for (const auto& [in, want] : uris) EXPECT_EQ(cefpath::FilePathOf(in), want) << in;
  fs::remove_all(root);
}

}  // namespace

// The certificate handshakes load GLib's TLS module into this process; on a loaded
// machine the leak checker's thread scan at exit was seen crashing on that module's
// thread-local blocks ("Tracer caught signal 11"), and a scan without thread-local storage
// reports GLib's per-thread data as leaks. So this program ends without the exit-time
// leak check; the layer's code it runs is leak-checked by the other browser tests.
int main(int argc, char** argv) {
  const int rc = RunBrowserTests(argc, argv, new Servers);
  fflush(stdout);
  fflush(stderr);
  _exit(rc);
}
