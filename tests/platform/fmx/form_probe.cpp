/*
 * Test helpers that run a GLib main loop and inspect real X windows. Child processes are spawned
 * through GLib, and screenshots are read from import's binary PPM output into a Shot of packed RGB
 * bytes. Pixel checks compare each channel within a tolerance. PumpUntil is the shared loop
 * driver: ShowAndFind, ShotWhere and RunToolPumping all iterate the default main context through
 * it, so UI events and child-exit watches are dispatched while they wait. PrivateDesktop::SetUp
 * sets DISPLAY and LUMORA_WM_DIR, so it has to run before any form connects to X.
 */
#include "form_probe.h"

#include "common/private_xvfb.h"
#include "fmx/fmx_testing.h"

#include <glib.h>

#include <chrono>
#include <cstring>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

// Pixel (x,y) starts at byte (y*width+x)*3; e.g. in a 320-wide shot, (2,1) reads bytes 966..968.
// Any coordinate outside the picture, including every coordinate of an empty Shot, answers 0, the
// same value as a black pixel.
uint32_t Shot::At(int x, int y) const {
  if (x < 0 || y < 0 || x >= width || y >= height) return 0;
  const uint8_t* p = &rgb[(size_t(y) * size_t(width) + size_t(x)) * 3];
  return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}

int RunTool(const std::vector<std::string>& argv, std::string* output) {
  std::vector<char*> args;
  // args points into the strings of argv, so argv must stay alive until the spawn has returned.
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  gchar* out = nullptr;
  gint status = -1;
  GError* error = nullptr;
  if (!g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                    output ? &out : nullptr, nullptr, &status, &error)) {
    if (error) g_error_free(error);
    return -1;
  }
  if (output && out) output->assign(out);
  g_free(out);
  // Answers -1 when the process could not be spawned, 0 for a normal exit with status zero, and 1
  // for any other wait status; standard output is captured only when output is given.
  return g_spawn_check_wait_status(status, nullptr) ? 0 : 1;
}

// import writes the window as PPM on its standard output. GLib is told not to reap the child, so
// waitpid collects it only after the pipe has been read to end of file; waiting first could leave
// the child blocked on a full pipe.
Shot Screenshot(unsigned long xid) {
  Shot shot;
  std::vector<char*> args;
  std::string id = std::to_string(xid);
  const char* argv[] = {"/usr/bin/import", "-silent", "-window", id.c_str(), "-depth", "8", "ppm:-", nullptr};
  gchar* out = nullptr;
  gsize len = 0;
  gint status = -1;
  // The picture is binary: read it through a pipe, not as a text.
  GPid pid;
  gint fd = -1;
  if (!g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                                nullptr, &pid, nullptr, &fd, nullptr, nullptr))
    return shot;
  GIOChannel* ch = g_io_channel_unix_new(fd);
  // A null encoding puts the channel in binary mode, so NUL bytes or invalid UTF-8 in the pixel
  // data do not end the read.
  g_io_channel_set_encoding(ch, nullptr, nullptr);
  g_io_channel_read_to_end(ch, &out, &len, nullptr);
  g_io_channel_unref(ch);
  close(fd);
  waitpid(pid, &status, 0);
  g_spawn_close_pid(pid);
  // len is used rather than the string's length up to NUL, because pixel bytes may contain zeros.
  std::string data(out ? out : "", len);
  g_free(out);
  // P6 <w> <h> <max>\n<pixels>
  int w = 0, h = 0, max = 0, consumed = 0;
  // %n records how many characters the header used, and only 8-bit PPM is accepted. Example: "P6
  // 320 220 255" gives consumed 14, and the +1 below skips the single whitespace byte, so pixels
  // start at byte 15.
  if (std::sscanf(data.c_str(), "P6 %d %d %d%n", &w, &h, &max, &consumed) != 3 || max != 255) return shot;
  size_t start = size_t(consumed) + 1;
  // Rejects a header whose pixel area would run past the data; e.g. 320 x 220 needs 211200 bytes
  // after start.
  if (w <= 0 || h <= 0 || data.size() < start + size_t(w) * size_t(h) * 3) return shot;
  shot.width = w;
  shot.height = h;
  shot.rgb.assign(data.begin() + long(start), data.begin() + long(start + size_t(w) * size_t(h) * 3));
  return shot;
}

Shot RootScreenshot() {
  std::string out;
  // The root window id is taken from the "Window id: " line of xwininfo. The 11 characters of that
  // label are skipped, and the rest is parsed in base 16, stopping at the first character that is
  // not a hex digit.
  if (RunTool({"xwininfo", "-root"}, &out) != 0) return {};
  size_t at = out.find("Window id: ");
  if (at == std::string::npos) return {};
  return Screenshot(std::stoul(out.substr(at + 11), nullptr, 16));
}

// Runs the UI loop until pred holds or the time is up; answers pred.
bool PumpUntil(const std::function<bool()>& pred, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // This 10 ms timeout source makes the blocking g_main_context_iteration return at least every 10
  // ms, so pred and the deadline are checked again even when no other event arrives.
  guint wake = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!pred() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(wake);
  // pred is evaluated once more after the loop, so a condition that became true right at the
  // deadline still counts.
  return pred();
}

std::string UniqueTitle(const char* stem) {
  static int n = 0;
  // The process id keeps test processes apart, and the counter keeps calls within one process
  // apart; e.g. the third call with "fmx-x" in process 4242 gives "fmx-x-4242-3".
  return std::string(stem) + "-" + std::to_string(getpid()) + "-" + std::to_string(++n);
}

// Shows the form and waits until its window is mapped and drawn; answers its X id.
unsigned long ShowAndFind(TForm& form) {
  form.Show();
  unsigned long xid = 0;
  // Stops once MappedWindowId answers nonzero, or after PumpUntil's default 10 s, which leaves xid
  // at 0.
  PumpUntil([&] { return (xid = fmx_testing::MappedWindowId(&form)) != 0; });
  Application->ProcessMessages();
  return xid;
}

bool Near(uint32_t a, uint32_t b, int tolerance) {
  // Compares blue, green and red bytes separately and ignores the top byte; e.g. 0x202020 and
  // 0x282018 pass at tolerance 8, because each channel differs by at most 8.
  for (int shift = 0; shift < 24; shift += 8)
    if (std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)) > tolerance) return false;
  return true;
}

Shot ShotWhere(TForm& form, unsigned long xid, const std::function<bool(const Shot&)>& ok) {
  Shot shot;
  // Makes up to 20 attempts. Each one raises the form, processes messages and takes a shot, and a
  // failed attempt pumps for 100 ms with a predicate that never holds. The last shot is returned
  // even when ok never held, so callers still assert on it and report the actual pixels.
  for (int attempt = 0; attempt < 20; ++attempt) {
    form.BringToFront();
    Application->ProcessMessages();
    shot = Screenshot(xid);
    if (ok(shot)) break;
    PumpUntil([] { return false; }, 100);
  }
  return shot;
}

std::string MakePng(const char* name, const char* lavfi) {
  std::string path = std::string(LUMORA_BINARY_DIR) + "/fmx-" + name + ".png";
  // The picture is written as fmx-<name>.png in LUMORA_BINARY_DIR and overwritten (-y). A failing
  // ffmpeg is recorded as a test failure, but the path is still returned.
  EXPECT_EQ(RunTool({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", lavfi, "-frames:v", "1", path}), 0);
  return path;
}


// The whole input is written to the child's standard input, which is then closed so the child sees
// end of file. Standard output is read without blocking inside PumpUntil while a child watch
// records the exit, so this process's loop keeps answering requests the child makes of it.
int RunToolPumping(const std::vector<std::string>& argv, const std::string& input, std::string* output,
                   int timeoutMs) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  GPid pid;
  gint in = -1, out = -1;
  if (!g_spawn_async_with_pipes(nullptr, args.data(), nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                                nullptr, nullptr, &pid, &in, &out, nullptr, nullptr))
    return -1;
  // A write that fails or is short answers -1.
  if (!input.empty() && write(in, input.data(), input.size()) != ssize_t(input.size())) {
    close(in);
    close(out);
    return -1;
  }
  close(in);
  struct State {
    bool exited = false;
    int status = -1;
  } state;
  // The watch callback runs during the main-loop iterations inside PumpUntil and writes through a
  // pointer to state on this frame.
  g_child_watch_add(pid, [](GPid, gint status, gpointer data) {
    auto* st = static_cast<State*>(data);
    st->exited = true;
    // The raw wait status becomes 0 for a normal zero exit and 1 otherwise, matching RunTool's
    // convention.
    st->status = g_spawn_check_wait_status(status, nullptr) ? 0 : 1;
  }, &state);
  std::string text;
  GIOChannel* ch = g_io_channel_unix_new(out);
  g_io_channel_set_encoding(ch, nullptr, nullptr);
  // Non-blocking reads let drain return as soon as no bytes are ready, instead of stalling the UI
  // loop.
  g_io_channel_set_flags(ch, G_IO_FLAG_NONBLOCK, nullptr);
  // drain reads 4096-byte chunks until a read is not a normal read with bytes, that is on again,
  // end of file or error.
  auto drain = [&] {
    char buf[4096];
    gsize n = 0;
    while (g_io_channel_read_chars(ch, buf, sizeof buf, &n, nullptr) == G_IO_STATUS_NORMAL && n > 0) text.append(buf, n);
  };
  bool done = PumpUntil([&] {
    drain();
    return state.exited;
  }, timeoutMs);
  // A final drain after the exit catches output written just before the child ended.
  drain();
  g_io_channel_unref(ch);
  close(out);
  if (!done) {
    // On a time-out the child is killed, and the loop is pumped again so the child watch can reap
    // it before -1 is returned.
    kill(pid, SIGKILL);
    PumpUntil([&] { return state.exited; });
    return -1;
  }
  g_spawn_close_pid(pid);
  if (output) *output = text;
  return state.status;
}

void PrivateDesktop::SetUp() {
  // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, not a literal.
  char wm[] = "/tmp/lumora-fmx-wm.XXXXXX";
  ASSERT_NE(mkdtemp(wm), nullptr);
  wmDir_ = wm;
  setenv("LUMORA_WM_DIR", wm, 1);
  // The default size gives "1920x1080x24" here, and a display number such as "99" becomes DISPLAY
  // ":99".
  const std::string number = private_xvfb::Start(size_ + "x24", &xvfb_);
  ASSERT_FALSE(number.empty()) << "Xvfb gave no display number";
  setenv("DISPLAY", (":" + number).c_str(), 1);
}

void PrivateDesktop::TearDown() {
  private_xvfb::Stop(xvfb_);
  // The folder is removed only if SetUp got as far as recording it.
  if (!wmDir_.empty()) RunTool({"rm", "-rf", wmDir_});
}

void SavePpm(const Shot& shot, const std::string& path) {
  // Uses the P6 header shape that Screenshot parses; an empty Shot gives "P6 0 0 255" with no
  // pixel bytes.
  std::string data = "P6 " + std::to_string(shot.width) + " " + std::to_string(shot.height) + " 255\n";
  data.append(shot.rgb.begin(), shot.rgb.end());
  g_file_set_contents(path.c_str(), data.data(), gssize(data.size()), nullptr);
}
