#include "zenfa/streaming/RtspServer.h"
#include "zenfa/streaming/RtspServer_testing.h"

#include <gst/rtsp-server/rtsp-server.h>

#include <atomic>
#include <system_error>
#include <thread>

#include "win32/windows.h"
#include "zenfa/streaming/FrameProbe.h"
#include "zenfa/streaming/GstHandles.h"
#include "zenfa/streaming/LoopThread.h"
#include "zenfa/streaming/ServerClientReader.h"
#include "zenfa/streaming/StreamLog.h"
#include "zenfa/streaming/StreamPipelines.h"

using namespace streaming;

namespace {

// Module state: changed by the UI thread only.
bool serverRunning = false;
GMainContext* serverContext = nullptr;
GMainLoop* serverLoop = nullptr;
GstRTSPServer* server = nullptr;
GSource* serverSource = nullptr;
std::thread serverThread;
std::atomic<int> mediaConfigured{0};
GWeakRef lastMediaPipeline;  // for ServerMediaPipelineForTesting

constexpr uint64_t kServerFrameInterval = 29999999;  // ns: just over 30 frames per second

void ServerLog(const std::string& text) { AppendLogLine("RtspServer.log", text); }

GstPadProbeReturn ServerFrameProbe(GstPad*, GstPadProbeInfo* info, gpointer state) {
  return FrameProbe(info, static_cast<FrameProbeState*>(state));
}

// A capture that fails or ends leaves the shared media streaming nothing, and the
// factory would hand that same media to every later client. Closing the clients lets
// the media unprepare, so the next client gets a fresh pipeline. Runs on the server's
// loop thread.
gboolean DropClientsOfFailedMedia(gpointer) {
  if (server) {
    gst_rtsp_server_client_filter(
        server, [](GstRTSPServer*, GstRTSPClient*, gpointer) { return GST_RTSP_FILTER_REMOVE; }, nullptr);
  }
  return G_SOURCE_REMOVE;
}

// Hands the clean-up of a failed or ended media to the server's loop.
void QueueDropClients(GMainContext* context) {
  GSource* idle = g_idle_source_new();
  g_source_set_callback(idle, DropClientsOfFailedMedia, nullptr, nullptr);
  g_source_attach(idle, context);
  g_source_unref(idle);
}

// Sync handler on the media pipeline's bus: the media keeps its own watch, this only
// notices an error and hands the clean-up to the server's loop.
GstBusSyncReply WatchMediaBus(GstBus*, GstMessage* message, gpointer context) {
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    ServerLog(std::string("media error: ") + (error && error->message ? error->message : "?") +
              ", closing its clients");
    if (error) g_error_free(error);
    QueueDropClients(static_cast<GMainContext*>(context));
  }
  return GST_BUS_PASS;
}

// Event probe on the capture's source pad: the capture's end is noticed as it leaves the
// capture. The pipeline reports its own end only once every sink has ended, and the sinks
// of a client's RTCP may never end while the client stays.
GstPadProbeReturn WatchCaptureEnd(GstPad*, GstPadProbeInfo* info, gpointer context) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (event && GST_EVENT_TYPE(event) == GST_EVENT_EOS) {
    ServerLog("media ended, closing its clients");
    QueueDropClients(static_cast<GMainContext*>(context));
  }
  return GST_PAD_PROBE_OK;
}

void OnMediaConfigure(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer) {
  ElementRef top(gst_rtsp_media_get_element(media));
  if (!top) return;
  ++mediaConfigured;
  InstallFrameProbe(top.get(), kServerFrameInterval, ServerFrameProbe);
  // The media can outlive a stop of the server: the probe and the handler below keep the
  // context alive.
  ElementRef capture(GST_IS_BIN(top.get()) ? gst_bin_get_by_name(GST_BIN(top.get()), "screencap") : nullptr);
  PadRef captureOut(capture ? gst_element_get_static_pad(capture.get(), "src") : nullptr);
  if (captureOut)
    gst_pad_add_probe(captureOut.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, WatchCaptureEnd,
                      g_main_context_ref(serverContext), reinterpret_cast<GDestroyNotify>(g_main_context_unref));
  // The media's element is a bin inside the pipeline the media owns.
  GstElement* pipeline = top.get();
  while (GST_ELEMENT_PARENT(pipeline)) pipeline = GST_ELEMENT(GST_ELEMENT_PARENT(pipeline));
  if (GST_IS_PIPELINE(pipeline)) {
    g_weak_ref_set(&lastMediaPipeline, pipeline);
    BusRef bus(gst_pipeline_get_bus(GST_PIPELINE(pipeline)));
    if (bus)
      gst_bus_set_sync_handler(bus.get(), WatchMediaBus, g_main_context_ref(serverContext),
                               reinterpret_cast<GDestroyNotify>(g_main_context_unref));
  }
}

// Marks a client refused: it is closed on the next turn of the loop and no longer counts.
constexpr char kRefused[] = "lumora-refused";

GstRTSPFilterResult CountClient(GstRTSPServer*, GstRTSPClient* client, gpointer count) {
  if (!g_object_get_data(G_OBJECT(client), kRefused)) ++*static_cast<int*>(count);
  return GST_RTSP_FILTER_KEEP;
}

gboolean CloseRefused(gpointer client) {
  gst_rtsp_client_close(GST_RTSP_CLIENT(client));
  return G_SOURCE_REMOVE;
}

// On the loop thread, as the library has just accepted a client, before it takes the
// client into its list: one too many is closed at once, without a byte read (on the next
// turn of the loop: a client closed now would stay in the library's list for ever); the
// others' requests are read by ServerClientReader, on the same loop. Each connection costs
// the library's client and our reader, and each could hold a request or frame of 64 KiB.
void OnClientConnected(GstRTSPServer* server, GstRTSPClient* client, gpointer context) {
  int clients = 0;
  gst_rtsp_server_client_filter(server, CountClient, &clients);
  if (clients >= RtspServer::kMaxClients) {
    GstRTSPConnection* connection = gst_rtsp_client_get_connection(client);
    const char* ip = connection ? gst_rtsp_connection_get_ip(connection) : nullptr;
    // A peer that connects over and over while the server is full writes a few lines.
    LogServerLine(ServerLine::kRefused, std::string("client ") + (ip ? ip : "?") + ": more than " +
                                            std::to_string(RtspServer::kMaxClients) + " clients at once, refused");
    g_object_set_data(G_OBJECT(client), kRefused, GINT_TO_POINTER(1));
    GSource* close = g_idle_source_new();
    g_source_set_priority(close, G_PRIORITY_HIGH);
    g_source_set_callback(close, CloseRefused, g_object_ref(client), g_object_unref);
    g_source_attach(close, static_cast<GMainContext*>(context));
    g_source_unref(close);
    return;
  }
  ReadServerClient(client, static_cast<GMainContext*>(context));
}

void ServerLoopThread(GMainLoop* loop) { g_main_loop_run(loop); }

// After a parse error of the Quick Sync probe: says why the encoder is missing.
void DiagnoseQsvPlugin() {
  WCHAR module[MAX_PATH] = {};
  DWORD n = GetModuleFileNameW(nullptr, module, MAX_PATH);
  std::u16string exe(module, n < MAX_PATH ? n : 0);
  const char kNotFound[] = "gstqsv plugin file not found (gstqsv.dll missing from lib\\gstreamer-1.0?)";
  if (exe.empty()) {
    ServerLog(kNotFound);
    return;
  }
  size_t cut = exe.find_last_of(u"\\/");
  std::string path = Utf16ToUtf8(cut == std::u16string::npos ? exe : exe.substr(0, cut)) +
                     "/lib/gstreamer-1.0/gstqsv.dll";
  GError* error = nullptr;
  GstPlugin* plugin = gst_plugin_load_file(path.c_str(), &error);
  if (error) {
    ServerLog(std::string("gstqsv plugin load failed: ") + (error->message ? error->message : "?"));
    g_error_free(error);
    if (plugin) gst_object_unref(plugin);
  } else if (!plugin) {
    ServerLog(kNotFound);
  } else {
    ServerLog(
        "gstqsv plugin loaded but qsvh264enc missing (registry cache stale? delete "
        "%USERPROFILE%\\.cache\\gstreamer-1.0)");
    gst_object_unref(plugin);
  }
}

bool QsvWorks() {
  ParsedLaunch probe = ParseLaunch(kQsvProbeLaunch);
  if (probe.hadError) {
    ServerLog("qsv probe parse failed: " + probe.message + ", fallback to x264");
    DiagnoseQsvPlugin();
    return false;
  }
  if (!probe.pipeline) {
    ServerLog("qsv probe: element unavailable (no qsvh264enc)");
    return false;
  }
  bool ok = false;
  if (gst_element_set_state(probe.pipeline.get(), GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE) {
    ok = gst_element_get_state(probe.pipeline.get(), nullptr, nullptr, 3 * GST_SECOND) == GST_STATE_CHANGE_SUCCESS;
  }
  gst_element_set_state(probe.pipeline.get(), GST_STATE_NULL);
  ServerLog(ok ? "qsv probe ok, hardware encode" : "qsv probe failed, fallback to x264");
  return ok;
}

void ReleaseAll() {
  if (server) g_object_unref(server);
  if (serverLoop) g_main_loop_unref(serverLoop);
  if (serverContext) g_main_context_unref(serverContext);
  server = nullptr;
  serverLoop = nullptr;
  serverContext = nullptr;
}

}  // namespace

namespace streaming {

ServerEncoding ServerEncodingFor(int32_t width, int32_t height) {
  ServerEncoding e;
  e.width = width & ~1;
  e.height = height & ~1;
  bool full = e.width >= 3840 && e.height >= 2160;
  e.qsvBitrate = full ? 20000 : 8000;
  e.x264Bitrate = full ? 10000 : 8000;
  return e;
}

int ServerMediaConfigured() { return mediaConfigured.load(); }

GstElement* ServerMediaPipelineForTesting() {
  return static_cast<GstElement*>(g_weak_ref_get(&lastMediaPipeline));
}

}  // namespace streaming

namespace RtspServer {

void Start(int32_t port, const std::string& mountPath, int32_t width, int32_t height) {
  if (serverRunning) return;
  gst_init(nullptr, nullptr);

  serverContext = g_main_context_new();
  serverLoop = g_main_loop_new(serverContext, FALSE);
  if (!serverLoop) {
    ServerLog("Start failed: g_main_loop_new returned NULL");
    ReleaseAll();
    return;
  }
  server = gst_rtsp_server_new();
  if (!server) {
    ServerLog("Start failed: gst_rtsp_server_new returned NULL");
    ReleaseAll();
    return;
  }
  gst_rtsp_server_set_service(server, std::to_string(port).c_str());
  // The library reads a client itself only when ServerClientReader found no socket to
  // read; it still refuses a larger body then.
  gst_rtsp_server_set_content_length_limit(server, kMaxServerRequest);
  // No thread of the library's pool: every client is served on the server's own loop,
  // where ServerClientReader reads its requests.
  GstRTSPThreadPool* pool = gst_rtsp_server_get_thread_pool(server);
  gst_rtsp_thread_pool_set_max_threads(pool, 0);
  g_object_unref(pool);
  g_signal_connect_data(server, "client-connected", G_CALLBACK(OnClientConnected), g_main_context_ref(serverContext),
                        reinterpret_cast<GClosureNotify>(g_main_context_unref), GConnectFlags(0));
  GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server);
  GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();

  bool qsv = QsvWorks();
  ServerEncoding e = ServerEncodingFor(width, height);
  std::string launch = qsv ? ServerLaunchQsv(e.width, e.height, e.qsvBitrate)
                           : ServerLaunchX264(e.width, e.height, e.x264Bitrate);
  gst_rtsp_media_factory_set_launch(factory, LocalLaunch(Pipeline::Server, launch).c_str());
  gst_rtsp_media_factory_set_shared(factory, TRUE);
  g_signal_connect_data(factory, "media-configure", G_CALLBACK(OnMediaConfigure), nullptr, nullptr,
                        GConnectFlags(0));
  gst_rtsp_mount_points_add_factory(mounts, mountPath.c_str(), factory);  // takes the factory
  g_object_unref(mounts);

  // Without a GError the library crashes when the port is taken.
  GError* error = nullptr;
  serverSource = gst_rtsp_server_create_source(server, nullptr, &error);
  if (!serverSource) {
    ServerLog(std::string("Start failed: gst_rtsp_server_create_source returned NULL (cannot bind the RTSP port, "
                          "already in use?): ") +
              (error && error->message ? error->message : "?"));
    if (error) g_error_free(error);
    ReleaseAll();
    return;
  }
  if (error) g_error_free(error);
  g_source_attach(serverSource, serverContext);
  try {
    serverThread = std::thread(ServerLoopThread, serverLoop);
  } catch (const std::system_error& e) {
    // Raised to the caller, with the port closed again.
    ServerLog(std::string("Start failed: no thread for the server: ") + e.what());
    g_source_destroy(serverSource);
    g_source_unref(serverSource);
    serverSource = nullptr;
    ReleaseAll();
    throw;
  }
  ServerLog("Server started: rtsp://127.0.0.1:" + std::to_string(port) + mountPath);
  serverRunning = true;
}

void Stop() {
  if (!serverRunning) return;
  gst_rtsp_server_client_filter(
      server, [](GstRTSPServer*, GstRTSPClient*, gpointer) { return GST_RTSP_FILTER_REMOVE; }, nullptr);
  g_source_destroy(serverSource);
  g_source_unref(serverSource);
  serverSource = nullptr;
  QueueLoopQuit(serverLoop);
  if (serverThread.joinable()) serverThread.join();
  EndServerLines();
  ReleaseAll();
  serverRunning = false;
}

bool IsRunning() { return serverRunning; }

}  // namespace RtspServer
