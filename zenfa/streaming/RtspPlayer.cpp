// The RTSP pull player (see RtspPlayer.h).
#include "zenfa/streaming/RtspPlayer.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <thread>

extern "C" {
#include <libavutil/error.h>
}

#include "fmx/winui.h"
#include "win32/windows.h"
#include "zenfa/display/channel/MediaChannel.h"
#include "zenfa/display/screen/PullChannel.h"
#include "zenfa/display/screen/VideoScreen.h"
#include "zenfa/ffmpeg/FfmpegHandles.h"
#include "zenfa/streaming/rtsp/RtspUrl.h"
#include "zenfa/streaming/StreamLog.h"

namespace {

constexpr DWORD kFirstRetryMs = 1000;
constexpr DWORD kLongestRetryMs = 3000;
constexpr DWORD kReconnectMs = 1000;
// No channel (no display, or the display refuses pulled streams for a while after the
// user closed it): packets are dropped this long before the channel is asked for again.
constexpr DWORD kChannelRetryMs = 2000;
constexpr DWORD kWaitSliceMs = 100;

// One started host. PullStart creates it, PullStop destroys it; the pull thread only
// borrows it and reads nothing but its own fields, which never change while it runs.
struct PullContext {
  std::string url;       // normalised, as FFmpeg opens it
  std::string logUrl;    // url with its user information hidden, for log lines
  std::string hostName;  // key of the host's pull channel (UTF-8, as the display keys channels)
  std::atomic<bool> stop{false};
  std::atomic<bool> running{true};  // cleared as the thread returns
  std::thread thread;
};

// Module state: UI thread only.
std::vector<std::unique_ptr<PullContext>> pullContexts;
bool pulling = false;

void PlayerLog(const std::string& text) {
  streaming::AppendLogLine("RtspPlayer.log", "[" + std::to_string(GetTickCount()) + "] " + text);
  OutputDebugStringW(Utf8ToUtf16(text).c_str());
  OutputDebugStringW(u"\n");
}

int PullInterruptCallback(void* context) { return static_cast<PullContext*>(context)->stop.load() ? 1 : 0; }

// Waits until `ms` have passed since `since` by the tick count, in slices of at most
// 100 ms. False when the stop flag came first.
bool WaitTicks(const PullContext* c, DWORD since, DWORD ms) {
  for (;;) {
    if (c->stop) return false;
    const int32_t left = static_cast<int32_t>(ms) - TickDiff(GetTickCount(), since);
    if (left <= 0) return true;
    Sleep(std::min<DWORD>(static_cast<DWORD>(left), kWaitSliceMs));
  }
}

std::string ErrorText(int error) {
  char text[64] = {};
  av_strerror(error, text, sizeof text);
  return text;
}

// Annex-B when the packet starts with a 3- or 4-byte start code, else AVCC.
uint32_t DetectUnitType(const AVPacket* packet) {
  const uint8_t* d = packet->data;
  if (packet->size >= 4 && d[0] == 0 && d[1] == 0 && (d[2] == 1 || (d[2] == 0 && d[3] == 1)))
    return VIDEO_UNIT_ANNEXB;
  return VIDEO_UNIT_AVCC;
}

// Opens the stream on an allocated context with the low-latency options. FFmpeg's error
// code; on failure *input is freed and null.
int OpenStream(PullContext* c, AVFormatContext** input) {
  (*input)->interrupt_callback.callback = PullInterruptCallback;
  (*input)->interrupt_callback.opaque = c;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "rtsp_transport", "tcp", 0);
  av_dict_set(&options, "fflags", "nobuffer", 0);
  av_dict_set(&options, "max_delay", "0", 0);
  av_dict_set(&options, "probesize", "500000", 0);
  av_dict_set(&options, "analyzeduration", "1000000", 0);
  av_dict_set(&options, "timeout", "5000000", 0);  // socket I/O, microseconds
  const int error = avformat_open_input(input, c->url.c_str(), nullptr, &options);
  av_dict_free(&options);
  return error;
}

// Reads packets into the host's pull channel until the stream ends, breaks or the stop
// flag is set.
void Receive(PullContext* c, AVFormatContext* input, int videoIndex, const std::vector<uint8_t>& config) {
  AVPacketPtr packet(av_packet_alloc());
  if (!packet) return;
  bool hardwareDecoding = false;
  bool channelReady = false;
  bool waitForRetry = false;
  DWORD retryAt = 0;
  bool refusalLogged = false;
  int32_t payloadType = -1;
  while (!c->stop && av_read_frame(input, packet.get()) >= 0) {
    AVPacket* p = packet.get();
    if (p->stream_index != videoIndex || p->size < 1) {
      av_packet_unref(p);
      continue;
    }
    if (!channelReady) {
      const DWORD now = GetTickCount();
      // Signed tick difference: a retry time past the counter's wrap stays 2 s away.
      if (waitForRetry && TickDiff(now, retryAt) < 0) {
        av_packet_unref(p);
        continue;
      }
      // No display is as passing as a refusal: the display may be replaced or reopened
      // while the stream runs, and the next ask finds the new one.
      if (!AddPullChannel(c->hostName, config.empty() ? nullptr : config.data(),
                          static_cast<uint32_t>(config.size()), &hardwareDecoding)) {
        if (!refusalLogged)
          PlayerLog("no channel for " + c->logUrl + ", asked again every " + std::to_string(kChannelRetryMs) + "ms");
        refusalLogged = true;
        retryAt = now + kChannelRetryMs;
        waitForRetry = true;
        av_packet_unref(p);
        continue;
      }
      PlayerLog("connected: " + c->logUrl + (hardwareDecoding ? " (d3d11va)" : " (software)"));
      channelReady = true;
      waitForRetry = false;
      refusalLogged = false;
    }
    if (payloadType < 0) {
      payloadType = static_cast<int32_t>(DetectUnitType(p));
      PlayerLog(std::string("payload format: ") + (payloadType == VIDEO_UNIT_ANNEXB ? "Annex-B" : "AVCC") + " " +
                c->logUrl);
    }
    if (!FeedPullChannel(c->hostName, p->data, p->size, static_cast<uint32_t>(payloadType))) channelReady = false;
    av_packet_unref(p);
  }
}

void PullThread(PullContext* c) {
  DWORD retryDelay = kFirstRetryMs;
  while (!c->stop) {
    AVFormatContext* opened = avformat_alloc_context();
    if (!opened) {
      PlayerLog("avformat_alloc_context failed: " + c->logUrl);
      break;
    }
    const int error = OpenStream(c, &opened);
    AVFormatContextPtr input(opened);
    if (error < 0) {
      if (c->stop) break;
      const DWORD now = GetTickCount();
      PlayerLog("open failed " + c->logUrl + ": " + ErrorText(error) + ", retry in " + std::to_string(retryDelay) +
                "ms");
      if (!WaitTicks(c, now, retryDelay)) break;
      if (retryDelay < kLongestRetryMs) retryDelay += 1000;
      continue;
    }

    int videoIndex = -1;
    if (avformat_find_stream_info(input.get(), nullptr) >= 0) {
      for (unsigned i = 0; i < input->nb_streams; ++i) {
        if (input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
          videoIndex = static_cast<int>(i);
          break;
        }
      }
    }
    if (c->stop) break;
    if (videoIndex < 0 || input->streams[videoIndex]->codecpar->codec_id != AV_CODEC_ID_H264) {
      const DWORD now = GetTickCount();
      PlayerLog("no H.264 video stream: " + c->logUrl);
      input.reset();
      if (!WaitTicks(c, now, retryDelay)) break;
      continue;
    }

    const AVCodecParameters* params = input->streams[videoIndex]->codecpar;
    std::vector<uint8_t> config;
    if (params->extradata && params->extradata_size > 0)
      config.assign(params->extradata, params->extradata + params->extradata_size);
    Receive(c, input.get(), videoIndex, config);
    input.reset();
    RemovePullChannel(c->hostName);

    if (!c->stop) {
      const DWORD now = GetTickCount();
      PlayerLog("disconnected: " + c->logUrl + ", reconnect in 1s");
      if (!WaitTicks(c, now, kReconnectMs)) break;
    }
    retryDelay = kFirstRetryMs;
  }
  c->running = false;
}

// The primary screen's size, each side even and capped at 3840 x 2160.
void DisplaySize(int* width, int* height) {
  *width = std::min(GetSystemMetrics(SM_CXSCREEN) & ~1, kMaxScreenWidth);
  *height = std::min(GetSystemMetrics(SM_CYSCREEN) & ~1, kMaxScreenHeight);
}

}  // namespace

bool PullStart(const std::vector<std::u16string>& urls) {
  PlayerLog("PullStart called, urls=" + std::to_string(urls.size()));
  if (urls.empty()) return false;
  if (pulling) {
    PlayerLog("already pulling, PullStop first");
    PullStop(true);
  }
  if (!VideoScreen::IsRunning()) {
    int width = 0, height = 0;
    DisplaySize(&width, &height);
    VideoScreen::StartDisplay(width, height, {}, {});
    if (!VideoScreen::IsRunning()) {
      PlayerLog("PullStart failed: VideoScreen start failed");
      return false;
    }
    PlayerLog("VideoScreen started in display-only mode for pull");
  }
  avformat_network_init();
  pulling = true;
  std::set<std::string> hosts;
  for (const std::u16string& entry : urls) {
    const std::string given = Utf16ToUtf8(entry);
    if (given.empty()) continue;
    streaming::RtspUrl url;
    const streaming::UrlFault fault = streaming::ParseRtspUrl(given, url);
    if (fault != streaming::UrlFault::None) {
      PlayerLog("bad url: " + streaming::RefusedUrlForLog(given) + " (" + streaming::UrlFaultText(fault) + ")");
      continue;
    }
    const std::string logUrl = streaming::UrlForLog(url.normalised);
    if (!hosts.insert(url.host).second) {
      PlayerLog("duplicate host skipped: " + logUrl);
      continue;
    }
    auto context = std::make_unique<PullContext>();
    context->url = url.normalised;
    context->logUrl = logUrl;
    context->hostName = url.host;
    PullContext* c = context.get();
    c->thread = std::thread(PullThread, c);  // std::system_error when it cannot start
    pullContexts.push_back(std::move(context));
    PlayerLog("pull thread started for " + logUrl);
  }
  if (pullContexts.empty()) {
    pulling = false;
    return false;
  }
  return true;
}

void PullStop(bool keepDisplay) {
  // Every flag first: the threads wind down together, then each is joined.
  for (auto& c : pullContexts) c->stop = true;
  for (auto& c : pullContexts)
    if (c->thread.joinable()) c->thread.join();
  pullContexts.clear();
  pulling = false;
  if (!keepDisplay && !VideoScreen::HasReceivers() && VideoScreen::IsRunning()) {
    VideoScreen::Stop();
    PlayerLog("display-only VideoScreen stopped with PullStop");
  }
  PlayerLog("PullStop done");
}

bool IsPulling() {
  if (!pulling) return false;
  for (const auto& c : pullContexts)
    if (c->running) return true;
  return false;
}
