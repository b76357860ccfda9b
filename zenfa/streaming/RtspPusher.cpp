#include "zenfa/streaming/RtspPusher.h"
#include "zenfa/streaming/RtspPusher_testing.h"

#include <memory>
#include <utility>
#include <vector>
#include <system_error>

#include "zenfa/streaming/FrameProbe.h"
#include "zenfa/streaming/GstReadying.h"
#include "zenfa/streaming/LoopThread.h"
#include "zenfa/streaming/PushTarget.h"
#include "zenfa/streaming/rtsp/RtspUrl.h"
#include "zenfa/streaming/StreamLog.h"
#include "zenfa/streaming/StreamPipelines.h"

using namespace streaming;

namespace {

// Module state: changed by the UI thread only.
std::vector<std::unique_ptr<PushTarget>> pushTargets;
// Stopped targets whose push threads may still be ending; each is joined once it has ended.
std::vector<std::unique_ptr<PushTarget>> stoppedTargets;
bool pushing = false;
bool winsockStarted = false;
// Made for the first push and kept while any push thread, running or stopped, is left:
// push threads attach the bus watches of the pipelines they rebuild to it.
GMainContext* pusherContext = nullptr;
GMainLoop* pusherLoop = nullptr;
std::thread pusherLoopThread;

// A pipeline that is still starting after this long is taken as started: a slow
// machine may need long for the first encoded frame. Errors before it fail the start.
constexpr GstClockTime kStartWait = 5 * GST_SECOND;
// A GStreamer still being readied at start-up (its registry built again) is waited for
// this long, in ms; it took up to 8 s on a loaded machine.
constexpr uint32_t kGstreamerWait = 10000;

GstPadProbeReturn PusherFrameProbe(GstPad*, GstPadProbeInfo* info, gpointer state) {
  return FrameProbe(info, static_cast<FrameProbeState*>(state));
}

// `data` is the target's pipelineEnded flag (a shared_ptr the watch owns): a stopped target
// may be destroyed while its watch is being dispatched.
gboolean PusherBusWatch(GstBus*, GstMessage* message, gpointer data) {
  std::atomic<bool>& pipelineEnded = **static_cast<std::shared_ptr<std::atomic<bool>>*>(data);
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_EOS:
      PusherLog("GStreamer EOS");
      pipelineEnded = true;
      break;
    case GST_MESSAGE_ERROR: {
      GError* error = nullptr;
      gchar* debug = nullptr;
      gst_message_parse_error(message, &error, &debug);
      PusherLog(std::string("GStreamer error: ") + (error && error->message ? error->message : "?") + " | " +
                (debug ? debug : ""));
      if (error) g_error_free(error);
      g_free(debug);
      pipelineEnded = true;
      break;
    }
    default:
      break;
  }
  return TRUE;
}

void PusherLoopThread(GMainLoop* loop) { g_main_loop_run(loop); }

// Counts the packets that enter the sink (single buffers and lists of them).
GstPadProbeReturn CountSinkInput(GstPad*, GstPadProbeInfo* info, gpointer level) {
  int n = 1;
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST)
    n = int(gst_buffer_list_length(GST_PAD_PROBE_INFO_BUFFER_LIST(info)));
  static_cast<std::atomic<int>*>(level)->fetch_add(n);
  return GST_PAD_PROBE_OK;
}

// A counter of what enters the sink "rtpsink" (the push thread counts down what it takes),
// owned by its probe; null without such a sink.
std::atomic<int>* AddSinkCounter(GstElement* pipeline) {
  ElementRef sink(gst_bin_get_by_name(GST_BIN(pipeline), "rtpsink"));
  PadRef input(sink ? gst_element_get_static_pad(sink.get(), "sink") : nullptr);
  if (!input) return nullptr;
  auto* level = new std::atomic<int>(0);
  gst_pad_add_probe(input.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    CountSinkInput, level, [](gpointer l) { delete static_cast<std::atomic<int>*>(l); });
  return level;
}

// Parses, probes and starts one description. Any parse error, a refused state change, or
// an error posted while the pipeline starts is a failure: the Quick Sync description parses
// into a partial pipeline and answers ASYNC where its encoder is missing. The sink's
// counter (*sinkLevel) is added before the start, so every packet that enters is counted.
ElementRef StartPipeline(const std::string& launch, const char* encoder, const std::string& logUrl,
                         uint64_t frameInterval, std::atomic<int>** sinkLevel) {
  *sinkLevel = nullptr;
  ParsedLaunch parsed = ParseLaunch(launch);
  if (!parsed.pipeline) {
    PusherLog(std::string("Parse error (") + encoder + ") for " + logUrl + ": " +
              (parsed.hadError ? parsed.message : "?"));
    return {};
  }
  GstElement* pipeline = parsed.pipeline.get();
  InstallFrameProbe(pipeline, frameInterval, PusherFrameProbe);
  *sinkLevel = AddSinkCounter(pipeline);
  bool started = gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE &&
                 gst_element_get_state(pipeline, nullptr, nullptr, kStartWait) != GST_STATE_CHANGE_FAILURE;
  BusRef bus(gst_element_get_bus(pipeline));
  if (GstMessage* error = gst_bus_pop_filtered(bus.get(), GST_MESSAGE_ERROR)) {
    GError* e = nullptr;
    gst_message_parse_error(error, &e, nullptr);
    PusherLog(std::string("GStreamer error: ") + (e && e->message ? e->message : "?") + " | ");
    if (e) g_error_free(e);
    gst_message_unref(error);
    started = false;
  }
  if (!started) {
    PusherLog(std::string("Failed to start ") + encoder + " pipeline for " + logUrl);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    *sinkLevel = nullptr;  // freed with the pipeline's probe
    return {};
  }
  return std::move(parsed.pipeline);
}

// Installs `pipeline` in the target with its sink, its counter and bus watch; the old ones
// are given back in the out arguments. False when the pipeline has no sink "rtpsink".
bool InstallPipeline(PushTarget* target, ElementRef pipeline, std::atomic<int>* level, ElementRef& oldPipeline,
                     GSource*& oldWatch) {
  ElementRef sink(gst_bin_get_by_name(GST_BIN(pipeline.get()), "rtpsink"));
  if (!sink) return false;
  BusRef bus(gst_element_get_bus(pipeline.get()));
  GSource* watch = gst_bus_create_watch(bus.get());
  g_source_set_callback(watch, reinterpret_cast<GSourceFunc>(PusherBusWatch),
                        new std::shared_ptr<std::atomic<bool>>(target->pipelineEnded),
                        [](gpointer flag) { delete static_cast<std::shared_ptr<std::atomic<bool>>*>(flag); });
  g_source_attach(watch, pusherContext);
  std::lock_guard<std::mutex> hold(target->lock);
  oldPipeline = std::move(target->pipeline);
  oldWatch = target->busWatch;
  target->pipeline = std::move(pipeline);
  target->appsink = std::move(sink);
  target->busWatch = watch;
  target->sinkLevel = level;
  *target->pipelineEnded = false;
  return true;
}

void ReleasePipeline(ElementRef pipeline, GSource* watch) {
  if (watch) {
    g_source_destroy(watch);
    g_source_unref(watch);
  }
  if (pipeline) gst_element_set_state(pipeline.get(), GST_STATE_NULL);
}

// Stops and releases the pipeline, bus watch and socket of a target whose push thread has
// ended or is ending (or never ran). Any thread.
void TearDown(PushTarget* target) {
  SOCKET socket = INVALID_SOCKET;
  ElementRef pipeline;
  GSource* watch = nullptr;
  {
    std::lock_guard<std::mutex> hold(target->lock);
    socket = std::exchange(target->socket, INVALID_SOCKET);
    target->appsink.reset();
    target->sinkLevel = nullptr;
    pipeline = std::move(target->pipeline);
    watch = std::exchange(target->busWatch, nullptr);
  }
  if (socket != INVALID_SOCKET) closesocket(socket);
  ReleasePipeline(std::move(pipeline), watch);
}

// A push thread: the client, then the release of what it used, at once rather than at the
// next start or stop (a stopped push's capture would run meanwhile).
void RunPush(PushTarget* target) {
  PushThread(target);
  TearDown(target);
  *target->ended = true;
}

// Joins and destroys the stopped targets whose threads have ended; once no push thread is
// left, ends the loop and the socket library's use.
void JoinEnded() {
  std::erase_if(stoppedTargets, [](std::unique_ptr<PushTarget>& t) {
    if (!*t->ended) return false;
    t->thread.join();  // returns at once: the thread is past its last step
    return true;
  });
  if (!pushTargets.empty() || !stoppedTargets.empty()) return;
  if (pusherLoop) {
    QueueLoopQuit(pusherLoop);
    if (pusherLoopThread.joinable()) pusherLoopThread.join();
    g_main_loop_unref(pusherLoop);
    g_main_context_unref(pusherContext);
    pusherLoop = nullptr;
    pusherContext = nullptr;
  }
  if (winsockStarted) {
    WSACleanup();
    winsockStarted = false;
  }
}

// "rtsp://" + host + ":" + port + path, the path ending in ".sdp/" or given "live.sdp/".
std::string RequestUrl(const RtspUrl& u) {
  std::string path = u.path;
  bool sdp = path.size() >= 5 && path.compare(path.size() - 5, 5, ".sdp/") == 0;
  if (!sdp) {
    if (path.back() != '/') path += '/';
    path += "live.sdp/";
  }
  return "rtsp://" + HostForUrl(u) + ":" + std::to_string(u.port > 0 ? u.port : 554) + path;
}

}  // namespace

namespace streaming {

bool RebuildPipeline(PushTarget* target) {
  std::string launch;
  {
    std::lock_guard<std::mutex> hold(target->lock);
    launch = target->launch;
  }
  std::atomic<int>* level = nullptr;
  ElementRef fresh = StartPipeline(launch, "rebuilt", target->logUrl, target->frameInterval, &level);
  ElementRef old;
  GSource* oldWatch = nullptr;
  bool ok = fresh && InstallPipeline(target, std::move(fresh), level, old, oldWatch);
  if (!ok) {
    std::lock_guard<std::mutex> hold(target->lock);
    old = std::move(target->pipeline);
    oldWatch = std::exchange(target->busWatch, nullptr);
    target->appsink.reset();
    target->sinkLevel = nullptr;
  }
  ReleasePipeline(std::move(old), oldWatch);
  return ok;
}

}  // namespace streaming

bool PushStart(const std::vector<std::u16string>& urls, int32_t width, int32_t height, int32_t fps) {
  PusherLog("PushStart called, urls=" + std::to_string(urls.size()));
  if (urls.empty()) return false;
  if (fps <= 0) {
    PusherLog("bad frame rate: " + std::to_string(fps));
    return false;
  }
  // The answer to the push command is this start's outcome, so it waits here on the UI
  // thread for a GStreamer still being readied at start-up, but no longer than this.
  if (!WaitForGstreamer(kGstreamerWait)) {
    PusherLog("GStreamer not ready after " + std::to_string(kGstreamerWait / 1000) + " s, push not started");
    return false;
  }
  if (pushing) {
    PusherLog("already pushing, PushStop first");
    PushStop();
  }
  JoinEnded();
  if (!winsockStarted) {
    WSADATA data;
    winsockStarted = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  gst_init(nullptr, nullptr);
  pushing = true;
  if (!pusherLoop) {
    pusherContext = g_main_context_new();
    pusherLoop = g_main_loop_new(pusherContext, FALSE);
    try {
      pusherLoopThread = std::thread(PusherLoopThread, pusherLoop);
    } catch (const std::system_error& e) {
      // Raised to the caller, with nothing of this push left behind.
      PusherLog(std::string("no thread for the pusher's loop: ") + e.what());
      PushStop();
      throw;
    }
  }
  // x264 refuses odd sizes at run time; the server rounds the same way.
  width &= ~1;
  height &= ~1;
  int32_t bitrate = (height < 2160 || width < 3840) ? 8000 : 20000;
  const uint64_t frameInterval = (1000000000ull / uint64_t(fps)) * 9 / 10;

  bool anyStarted = false;
  for (size_t i = 0; i < urls.size(); ++i) {
    std::string given = Utf16ToUtf8(urls[i]);
    auto target = std::make_unique<PushTarget>();
    target->logUrl = UrlForLog(given);
    RtspUrl parsed;
    UrlFault fault = ParseRtspUrl(given, parsed);
    if (fault != UrlFault::None) {
      PusherLog("bad url: " + RefusedUrlForLog(given) + " (" + UrlFaultText(fault) + ")");
      continue;
    }
    target->hostName = parsed.host;
    target->port = parsed.port > 0 ? parsed.port : 554;
    target->url = RequestUrl(parsed);
    target->frameInterval = frameInterval;
    for (const auto& stopped : stoppedTargets)
      if (stopped->hostName == target->hostName && stopped->port == target->port)
        target->predecessorEnded = stopped->ended;  // the latest

    struct Try {
      const char* encoder;
      std::string launch;
    };
    const Try tries[] = {
        {"qsv", LocalLaunch(Pipeline::Pusher, PusherLaunchQsv(width, height, fps, bitrate))},
        {"x264", LocalLaunch(Pipeline::Pusher, PusherLaunchX264(width, height, fps))},
    };
    ElementRef pipeline;
    std::atomic<int>* level = nullptr;
    const Try* used = nullptr;
    for (const Try& t : tries) {
      pipeline = StartPipeline(t.launch, t.encoder, target->logUrl, frameInterval, &level);
      if (pipeline) {
        used = &t;
        break;
      }
    }
    if (!used) continue;
    PusherLog("Pipeline " + std::to_string(i) + " (" + used->encoder + "): " + used->launch);
    target->launch = used->launch;
    ElementRef none;
    GSource* noWatch = nullptr;
    if (!InstallPipeline(target.get(), std::move(pipeline), level, none, noWatch)) {
      PusherLog("no appsink in pipeline");
      TearDown(target.get());
      continue;
    }
    PushTarget* raw = target.get();
    try {
      raw->thread = std::thread(RunPush, raw);
    } catch (...) {
      TearDown(raw);
      throw;
    }
    pushTargets.push_back(std::move(target));
    PusherLog("Pipeline started for " + raw->logUrl);
    anyStarted = true;
  }
  PusherLog(std::string("PushStart finished, anyStarted=") + (anyStarted ? "1" : "0"));
  if (!anyStarted) pushing = false;
  return anyStarted;
}

void PushStop() {
  // Nothing here waits for a push thread: one that sends or waits for an answer ends at
  // its next check, within 200 ms, but one that looks up its target's host name waits on
  // the name service, which nothing interrupts, and would hold every window message
  // meanwhile. Each is joined once it has ended, or by WaitPushThreadsEnded.
  for (auto& target : pushTargets) {
    target->stop = true;
    {
      std::lock_guard<std::mutex> hold(target->lock);
      if (target->socket != INVALID_SOCKET) shutdown(target->socket, SD_BOTH);
      if (target->pipeline) gst_element_set_state(target->pipeline.get(), GST_STATE_NULL);
    }
    if (target->thread.joinable())
      stoppedTargets.push_back(std::move(target));
    else
      TearDown(target.get());
  }
  pushTargets.clear();
  pushing = false;
  JoinEnded();
}

void WaitPushThreadsEnded() {
  for (auto& t : stoppedTargets) t->thread.join();
  stoppedTargets.clear();
  JoinEnded();
}

// A target whose pipeline cannot be rebuilt still counts: its thread goes on trying
// until PushStop, and the push button must offer to stop it.
bool IsPushing() { return !pushTargets.empty() && pushing; }

namespace {

// A program that ends without waiting for its stopped pushes (the pusher's tests do) has
// them waited for here, before the module state above goes: the loop thread, kept while
// they run, would otherwise be destroyed running, which ends the process.
struct StoppedPushesAtExit {
  ~StoppedPushesAtExit() { WaitPushThreadsEnded(); }
} stoppedPushesAtExit;

}  // namespace

namespace streaming {

GstElement* PusherPipelineForTesting(size_t index) {
  if (index >= pushTargets.size()) return nullptr;
  PushTarget* t = pushTargets[index].get();
  std::lock_guard<std::mutex> hold(t->lock);
  return t->pipeline ? GST_ELEMENT(gst_object_ref(t->pipeline.get())) : nullptr;
}

void SetPusherLaunchForTesting(size_t index, const std::string& launch) {
  if (index >= pushTargets.size()) return;
  PushTarget* t = pushTargets[index].get();
  std::lock_guard<std::mutex> hold(t->lock);
  t->launch = launch;
}

}  // namespace streaming
