// The screen server's cost and speed.
// - BM_ServerCpu/N: CPU seconds the server process spends per wall second while N
//   clients (gst-launch-1.0 rtspsrc processes, whose own CPU is not counted) pull the
//   stream; against BM_GstLaunchCpu/N: the same launch line run alone into a fakesink, in
//   a process of its own that does what gst-launch-1.0 does (parse the line, play it)
//   with the project's capture element registered, which gst-launch-1.0 cannot load. One
//   shared capture and encoder: the ratio must stay flat as N grows.
// - BM_CaptureToClient: time from a change of the screen (xsetroot) to the first decoded
//   frame that shows it at a client of the server; against BM_CaptureToClientDirect:
//   the same change seen through the same launch line decoded in-process without RTSP.
// Runs on an X server of its own, so the colour changes never meet another program.
#include <benchmark/benchmark.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../ratio.h"
#include "common/private_xvfb.h"
#include "zenfa/streaming/RtspServer.h"
#include "zenfa/streaming/StreamPipelines.h"
#include "zenfa/streaming/XScreenSource.h"
#include "zenfa/streaming/streaming_test_util.h"

namespace {

using streaming_test::Child;
constexpr int kWidth = 1280, kHeight = 720;
constexpr double kWindow = 2.0;  // seconds of measurement per run

double SelfCpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of a process and its children that it waited for (utime..cstime of /proc/pid/stat).
double ProcessCpu(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i >= 14) ticks += std::stod(field);
  return ticks / double(sysconf(_SC_CLK_TCK));
}

int FreePort() {
  int port = 0;
  int fd = streaming_test::Listen(0, &port);
  close(fd);
  return port;
}

std::string ServerLaunchLine() {
  streaming::ServerEncoding e = streaming::ServerEncodingFor(kWidth, kHeight);
  std::string bin = streaming::LocalLaunch(streaming::Pipeline::Server,
                                           streaming::ServerLaunchX264(e.width, e.height, e.x264Bitrate));
  // "( ... )" as a factory takes it; gst-launch gets the inside and a sink.
  return bin.substr(2, bin.size() - 4) + " ! fakesink sync=false";
}

void BM_ServerCpu(benchmark::State& state) {
  const int clients = int(state.range(0));
  const int port = FreePort();
  RtspServer::Start(port, "/live.sdp", kWidth, kHeight);
  if (!RtspServer::IsRunning()) return state.SkipWithError("server did not start");
  std::vector<std::unique_ptr<Child>> pulls;
  for (int i = 0; i < clients; ++i)
    pulls.push_back(std::make_unique<Child>("exec gst-launch-1.0 -v rtspsrc location=rtsp://127.0.0.1:" +
                                            std::to_string(port) +
                                            "/live.sdp protocols=tcp latency=0 ! fakesink silent=false"));
  for (auto& p : pulls) {
    if (!p->WaitOutput("last-message = chain", 60)) {
      pulls.clear();
      RtspServer::Stop();
      return state.SkipWithError("client got no data");
    }
  }
  for (auto _ : state) {
    double cpu0 = SelfCpu();
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(kWindow));
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime((SelfCpu() - cpu0) / wall);
  }
  pulls.clear();
  RtspServer::Stop();
}

// This program's own path, for the launch-alone child.
std::string SelfPath() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, size_t(n)) : std::string();
}

// A text quoted for sh.
std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The baseline's process: the launch line played as gst-launch-1.0 would play it, with the
// capture element registered; says "playing" once the sink has taken its first buffer, and
// plays until it is killed.
[[noreturn]] void LaunchAlone(const std::string& line) {
  gst_init(nullptr, nullptr);
  streaming::XScreenSourceName();
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(line.c_str(), &error);
  if (!pipeline || error) {
    std::fprintf(stderr, "launch-alone: %s\n", error ? error->message : "no pipeline");
    std::exit(2);
  }
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  if (!sink) std::exit(2);
  g_object_set(sink, "signal-handoffs", TRUE, nullptr);
  g_signal_connect(sink, "handoff", G_CALLBACK(+[](GstElement* element, GstBuffer*, GstPad*, gpointer) {
                     std::printf("playing\n");
                     std::fflush(stdout);
                     g_signal_handlers_disconnect_matched(element, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, nullptr);
                   }),
                   nullptr);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* m = gst_bus_timed_pop_filtered(bus, GST_CLOCK_TIME_NONE,
                                             GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
  std::fprintf(stderr, "launch-alone: the pipeline ended (%s)\n", m ? GST_MESSAGE_TYPE_NAME(m) : "?");
  std::exit(3);
}

void BM_GstLaunchCpu(benchmark::State& state) {
  std::string line = ServerLaunchLine();
  line.replace(line.rfind("fakesink"), std::string("fakesink").size(), "fakesink name=sink");
  Child alone("exec " + Quoted(SelfPath()) + " --launch-alone " + Quoted(line));
  if (!alone.WaitOutput("playing", 60)) return state.SkipWithError("the baseline pipeline does not play");
  std::this_thread::sleep_for(std::chrono::seconds(1));  // start-up is not part of the steady cost
  for (auto _ : state) {
    double cpu0 = ProcessCpu(alone.pid());
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(kWindow));
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime((ProcessCpu(alone.pid()) - cpu0) / wall);
  }
}

// Decodes `source` + " ! avdec_h264 ! videoconvert ! BGRx appsink" and times a change of
// the root colour until a decoded frame shows it.
double TimeToColour(const std::string& source) {
  GError* error = nullptr;
  GstElement* p = gst_parse_launch((source + " ! avdec_h264 ! videoconvert ! video/x-raw,format=BGRx ! "
                                             "appsink name=out sync=false max-buffers=2 drop=true").c_str(),
                                   &error);
  if (error) g_error_free(error);
  if (!p) return -1;
  GstElement* out = gst_bin_get_by_name(GST_BIN(p), "out");
  gst_element_set_state(p, GST_STATE_PLAYING);
  auto reddish = [&](bool wantRed, double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(out), 100 * GST_MSECOND);
      if (!s) continue;
      GstMapInfo m;
      GstBuffer* b = gst_sample_get_buffer(s);
      bool red = false;
      if (gst_buffer_map(b, &m, GST_MAP_READ)) {
        size_t at = (size_t(kHeight / 4) * kWidth + kWidth / 4) * 4;
        red = at + 3 < m.size && m.data[at + 2] > 200 && m.data[at + 1] < 60;
        gst_buffer_unmap(b, &m);
      }
      gst_sample_unref(s);
      if (red == wantRed) return true;
    }
    return false;
  };
  double took = -1;
  if (std::system("xsetroot -solid '#000000'") == 0 && reddish(false, 30)) {
    auto t0 = std::chrono::steady_clock::now();
    if (std::system("xsetroot -solid '#ff0000'") == 0 && reddish(true, 10))
      took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  gst_element_set_state(p, GST_STATE_NULL);
  gst_object_unref(out);
  gst_object_unref(p);
  return took;
}

void BM_CaptureToClient(benchmark::State& state) {
  const int port = FreePort();
  RtspServer::Start(port, "/live.sdp", kWidth, kHeight);
  if (!RtspServer::IsRunning()) return state.SkipWithError("server did not start");
  for (auto _ : state) {
    double t = TimeToColour("rtspsrc location=rtsp://127.0.0.1:" + std::to_string(port) +
                            "/live.sdp protocols=tcp latency=0 ! rtph264depay ! h264parse");
    if (t < 0) {
      RtspServer::Stop();
      return state.SkipWithError("no colour change seen");
    }
    state.SetIterationTime(t);
  }
  RtspServer::Stop();
}

void BM_CaptureToClientDirect(benchmark::State& state) {
  std::string line = ServerLaunchLine();
  line = line.substr(0, line.find(" ! rtph264pay")) ;
  for (auto _ : state) {
    double t = TimeToColour(line);
    if (t < 0) return state.SkipWithError("no colour change seen");
    state.SetIterationTime(t);
  }
}

BENCHMARK(BM_ServerCpu)->Arg(1)->Arg(2)->Arg(4)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GstLaunchCpu)->Arg(1)->Arg(2)->Arg(4)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaptureToClient)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaptureToClientDirect)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--launch-alone") LaunchAlone(argv[2]);
  pid_t xvfb = 0;
  const std::string number = private_xvfb::Start("1920x1080x24", &xvfb);
  if (number.empty()) {
    std::fprintf(stderr, "bench_streaming: Xvfb did not start\n");
    return 1;
  }
  setenv("DISPLAY", (":" + number).c_str(), 1);
  gst_init(nullptr, nullptr);
  const int status = lumora_bench::RunWithRatios(
      argc, argv, {{"BM_ServerCpu", "BM_GstLaunchCpu"}, {"BM_CaptureToClient", "BM_CaptureToClientDirect"}});
  private_xvfb::Stop(xvfb);
  return status;
}
