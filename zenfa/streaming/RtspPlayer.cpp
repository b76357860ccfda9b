// The RTSP pull player (see RtspPlayer.h).
#include "zenfa/streaming/RtspPlayer.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <system_error>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
}

#include "common/pictures/StreamInfoPictures.h"
#include "fmx/winui.h"
#include "win32/windows.h"
#include "zenfa/display/channel/MediaChannel.h"
#include "zenfa/display/screen/PullChannel.h"
#include "zenfa/display/screen/VideoScreen.h"
#include "zenfa/ffmpeg/FfmpegHandles.h"
#include "zenfa/rtp/h264_unpacker.h"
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

// What one connection may make FFmpeg hold or do, whatever its server sends. The
// interrupt callback cuts a connection that passes a limit; the cut is logged and the
// pull retried as a failed open or a broken stream is.
// A unit (a picture) that FFmpeg's parser gathers is held to what a channel takes from
// RTP: a server that never ends its unit must not grow the parser's buffer without bound.
constexpr int64_t kMaxUnitBytes = 2 * static_cast<int64_t>(kMaxNalUnit);
// Redirects followed in one attempt: a relay may redirect once or twice; a server that
// redirects for ever, or aims the pull at another machine, gets no more.
constexpr int kMaxRedirects = 3;
// Requests, answers and the stream's information take a real server a second or two; a
// server that trickles them holds a pull no longer than this.
constexpr DWORD kConnectLimitMs = 20000;

enum class Cut { None, Unit, Redirects, Slow, Picture, Budget };

// A picture side the display cannot draw, as a log line names it.
std::string PictureText(int64_t width, int64_t height) {
  return "a " + std::to_string(width) + "x" + std::to_string(height) + " picture, sides up to " +
         std::to_string(kMaxVideoSide);
}

// One started host. PullStart creates it; PullStop hands it to the stopped list, which
// destroys it once its thread has ended. The pull thread only borrows it and reads
// nothing but its own fields.
struct PullContext {
  std::string url;       // normalised, as FFmpeg opens it
  std::string logUrl;    // url with its user information hidden, for log lines
  std::string hostName;  // key of the host's pull channel (UTF-8, as the display keys channels)
  std::atomic<bool> stop{false};
  // Set as the thread returns. Shared: a later pull of the same host waits for it.
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  // The stopped pull of the same host, perhaps still ending: its channel goes as it
  // ends, and must not take this pull's with it.
  std::shared_ptr<const std::atomic<bool>> predecessorEnded;
  std::thread thread;

  // The pull thread's own, read by the interrupt callback, which runs on that thread.
  AVFormatContext* input = nullptr;  // the input FFmpeg works on
  const char* seenUrl = nullptr;     // input->url as the callback saw it last
  int redirects = 0;
  bool redirectsSpent = false;  // no connection past this one may be opened
  bool connecting = false;
  DWORD connectSince = 0;
  Cut cut = Cut::None;
  int64_t cutWidth = 0, cutHeight = 0;  // the picture of Cut::Picture
  // What FFmpeg's decoder for the stream's information may hold while it reads it, in the
  // picture budget under the host's share.
  bool probing = false;
  pictures::StreamInfoPictures probe;

  // A pull still running when the module's state goes (a program that ends without
  // waiting for its pulls) is stopped and waited for, never left to a thread's destructor,
  // which would end the process.
  ~PullContext() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
};

std::string CutText(const PullContext* c) {
  switch (c->cut) {
    case Cut::Unit:
      return "a unit over " + std::to_string(kMaxUnitBytes >> 20) + " MiB";
    case Cut::Redirects:
      return "more than " + std::to_string(kMaxRedirects) + " redirects";
    case Cut::Slow:
      return "not set up within " + std::to_string(kConnectLimitMs / 1000) + " s";
    case Cut::Picture:
      return PictureText(c->cutWidth, c->cutHeight);
    case Cut::Budget:
      return "no room in the picture budget for a " + std::to_string(c->cutWidth) + "x" +
             std::to_string(c->cutHeight) + " picture";
    case Cut::None:
      break;
  }
  return "";
}

// Module state: UI thread only.
std::vector<std::unique_ptr<PullContext>> pullContexts;
// Stopped pulls whose threads may still be ending; each is joined once it has ended.
std::vector<std::unique_ptr<PullContext>> stoppedContexts;
bool pulling = false;

void PlayerLog(const std::string& text) {
  streaming::AppendLogLine("RtspPlayer.log", "[" + std::to_string(GetTickCount()) + "] " + text);
  OutputDebugStringW(Utf8ToUtf16(text).c_str());
  OutputDebugStringW(u"\n");
}

// FFmpeg follows a redirect by itself, replacing the input's URL: a new URL is a redirect.
// It is seen only once its connection is open, so the connection the last allowed redirect
// leads to closes the way to another: FFmpeg opens each connection through the input's
// protocol whitelist, read afresh each time, and a list that names no protocol refuses the
// next before anything is looked up or connected (the open then fails with EINVAL).
Cut WatchRedirects(PullContext* c) {
  const char* url = c->input->url;
  if (!url || url == c->seenUrl) return Cut::None;
  const bool first = !c->seenUrl;
  c->seenUrl = url;
  if (first) return Cut::None;
  ++c->redirects;
  PlayerLog("redirect " + std::to_string(c->redirects) + " of " + c->logUrl + " to " +
            streaming::RefusedUrlForLog(url));
  if (c->redirects < kMaxRedirects) return Cut::None;
  c->redirectsSpent = av_opt_set(c->input, "protocol_whitelist", "none", 0) >= 0;
  // Without the whitelist this connection is one too many to risk.
  return c->redirectsSpent ? Cut::None : Cut::Redirects;
}

Cut Watch(PullContext* c) {
  if (!c->input) return Cut::None;
  if (c->connecting && TickDiff(GetTickCount(), c->connectSince) > static_cast<int32_t>(kConnectLimitMs))
    return Cut::Slow;
  const pictures::ParsedStreams parsed = pictures::ParsersOf(c->input);
  if (parsed.longestUnit > kMaxUnitBytes) return Cut::Unit;
  // Parameter sets inside the stream that announce a picture no channel takes: FFmpeg's
  // decoder for the stream's information sets up its tables for it (over 100 MB at a side
  // of 16000) before it refuses the picture, and would do so again for each.
  if (parsed.AboveSide()) {
    c->cutWidth = parsed.width;
    c->cutHeight = parsed.height;
    return Cut::Picture;
  }
  if (c->probing && !c->probe.ChargeParsed(parsed)) {
    c->cutWidth = parsed.width;
    c->cutHeight = parsed.height;
    return Cut::Budget;
  }
  return WatchRedirects(c);
}

// Called by FFmpeg on the pull thread before each read and during each wait: answers at
// once, so a stop never waits for the network.
int PullInterruptCallback(void* context) {
  auto* c = static_cast<PullContext*>(context);
  if (c->stop) return 1;
  if (c->cut == Cut::None) c->cut = Watch(c);
  return c->cut == Cut::None ? 0 : 1;
}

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
  // The pull plays the first video and nothing else: each section FFmpeg sets up costs a
  // SETUP, a stream, its parser and a decoder for the stream's information, and a
  // description of a thousand sections took gigabytes. Both together keep the first video
  // section alone (the media types alone keep every video, the stream count alone the
  // first section, which may be sound).
  av_dict_set(&options, "allowed_media_types", "video", 0);
  av_dict_set(&options, "max_streams", "1", 0);
  c->input = *input;
  const int error = avformat_open_input(input, c->url.c_str(), nullptr, &options);
  av_dict_free(&options);
  c->input = *input;  // null after a failure
  return error;
}

// Reads the stream's information. FFmpeg decodes the stream's first pictures for it with a
// decoder of its own, which allocates whatever size the parameter sets announce (a few
// kilobytes announcing 16000 x 16000 took gigabytes): it is held to the channels' bound,
// and charged in the picture budget for what the announced parameter sets let it keep
// (those that come inside the stream are charged as the parser reads them) until it is
// freed. An error code, or refused and the reason.
int FindStreamInfo(PullContext* c, AVFormatContext* input, int videoIndex, std::string* refused) {
  c->probe.Begin(c->hostName);
  if (!c->probe.ChargeAnnounced(videoIndex >= 0 ? input->streams[videoIndex]->codecpar : nullptr, refused)) {
    c->probe.End();
    return AVERROR(EINVAL);
  }
  c->probing = true;
  const int error = pictures::FindStreamInfoWithinSide(input);
  c->probing = false;
  c->probe.End();  // its decoder is freed
  return error;
}

// Why an H.264 stream's picture is refused: a side the display cannot draw, as the
// stream's parameter sets code it (no channel would take it); empty when it is not.
std::string PictureRefusal(const AVCodecParameters* params) {
  if (params->codec_id != AV_CODEC_ID_H264) return "";
  int64_t width = params->width, height = params->height;
  const bool coded = params->extradata && params->extradata_size > 0 &&
                     SpsAboveBound(params->extradata, static_cast<uint32_t>(params->extradata_size), &width, &height);
  if (!coded && width <= kMaxVideoSide && height <= kMaxVideoSide) return "";
  return PictureText(width, height);
}

// The index of the input's first video stream, -1 when it has none.
int VideoStream(const AVFormatContext* input) {
  for (unsigned i = 0; i < input->nb_streams; ++i)
    if (input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) return static_cast<int>(i);
  return -1;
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
    // The parser may finish a unit up to one read past the callback's limit.
    if (p->size > kMaxUnitBytes) {
      PlayerLog("unit of " + std::to_string(p->size) + " bytes dropped: " + c->logUrl);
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

// Waits for a stopped pull of the same host to end, also when this one is stopped
// meanwhile: its own end then means both have ended.
void WaitForPredecessor(const PullContext* c) {
  if (c->predecessorEnded)
    while (!*c->predecessorEnded) Sleep(kWaitSliceMs / 10);
}

void PullThread(PullContext* c) {
  DWORD retryDelay = kFirstRetryMs;
  WaitForPredecessor(c);
  while (!c->stop) {
    AVFormatContext* opened = avformat_alloc_context();
    if (!opened) {
      PlayerLog("avformat_alloc_context failed: " + c->logUrl);
      break;
    }
    c->seenUrl = nullptr;
    c->redirects = 0;
    c->redirectsSpent = false;
    c->cut = Cut::None;
    c->connecting = true;
    c->connectSince = GetTickCount();
    const int error = OpenStream(c, &opened);
    AVFormatContextPtr input(opened);
    if (error < 0) {
      if (c->stop) break;
      if (c->redirectsSpent && error == AVERROR(EINVAL)) c->cut = Cut::Redirects;
      const DWORD now = GetTickCount();
      PlayerLog("open failed " + c->logUrl + ": " + (c->cut != Cut::None ? CutText(c) : ErrorText(error)) +
                ", retry in " + std::to_string(retryDelay) + "ms");
      if (!WaitTicks(c, now, retryDelay)) break;
      if (retryDelay < kLongestRetryMs) retryDelay += 1000;
      continue;
    }

    // Parameter sets the server announced are judged before FFmpeg decodes a picture for
    // the stream's information; those that come inside the stream, after it.
    int videoIndex = VideoStream(input.get());
    std::string refused = videoIndex >= 0 ? PictureRefusal(input->streams[videoIndex]->codecpar) : std::string();
    const bool informed = refused.empty() && FindStreamInfo(c, input.get(), videoIndex, &refused) >= 0;
    if (informed) videoIndex = VideoStream(input.get());
    c->connecting = false;
    if (c->stop) break;
    const AVCodecParameters* params = videoIndex >= 0 ? input->streams[videoIndex]->codecpar : nullptr;
    if (c->cut != Cut::None)
      refused = CutText(c);
    else if (refused.empty() && params)
      refused = PictureRefusal(params);
    if (refused.empty() && params && params->codec_id != AV_CODEC_ID_H264)
      refused = std::string("its video is ") + avcodec_get_name(params->codec_id);
    if (!informed || !params || params->codec_id != AV_CODEC_ID_H264 || !refused.empty()) {
      const DWORD now = GetTickCount();
      PlayerLog("no H.264 video stream: " + c->logUrl + (refused.empty() ? std::string() : " (" + refused + ")"));
      c->input = nullptr;
      input.reset();
      if (!WaitTicks(c, now, retryDelay)) break;
      continue;
    }

    std::vector<uint8_t> config;
    if (params->extradata && params->extradata_size > 0)
      config.assign(params->extradata, params->extradata + params->extradata_size);
    Receive(c, input.get(), videoIndex, config);
    c->input = nullptr;
    input.reset();
    RemovePullChannel(c->hostName);
    if (c->cut != Cut::None && !c->stop) PlayerLog("stream cut: " + CutText(c) + ": " + c->logUrl);

    if (!c->stop) {
      const DWORD now = GetTickCount();
      PlayerLog("disconnected: " + c->logUrl + ", reconnect in 1s");
      if (!WaitTicks(c, now, kReconnectMs)) break;
    }
    retryDelay = kFirstRetryMs;
  }
  c->input = nullptr;
  *c->ended = true;
}

// Joins and destroys the stopped pulls whose threads have ended.
void JoinEnded() {
  std::erase_if(stoppedContexts, [](std::unique_ptr<PullContext>& c) {
    if (!*c->ended) return false;
    c->thread.join();  // returns at once: the thread is past its last step
    return true;
  });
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
  JoinEnded();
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
    for (const auto& stopped : stoppedContexts)
      if (stopped->hostName == url.host) context->predecessorEnded = stopped->ended;  // the latest
    PullContext* c = context.get();
    try {
      c->thread = std::thread(PullThread, c);
    } catch (const std::system_error& e) {
      // Raised to the caller; the pulls already started go on.
      PlayerLog("no thread for the pull of " + logUrl + ": " + e.what());
      pulling = !pullContexts.empty();
      throw;
    }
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
  // Nothing here waits for a pull thread: one inside FFmpeg ends at its next interrupt
  // check, which answers at once, but a call between checks (a name look-up, a picture
  // decoded for the stream's information) would hold every window message meanwhile.
  // Each is joined once it has ended, or by WaitPullThreadsEnded.
  for (auto& c : pullContexts) {
    c->stop = true;
    if (c->thread.joinable()) stoppedContexts.push_back(std::move(c));
  }
  pullContexts.clear();
  JoinEnded();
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
    if (!*c->ended) return true;
  return false;
}

void WaitPullThreadsEnded() {
  for (auto& c : stoppedContexts) c->thread.join();
  stoppedContexts.clear();
}
