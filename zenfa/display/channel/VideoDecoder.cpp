// Opening, keeping, rebuilding and releasing a channel's decoders: the H.264 decoder with
// Direct3D 11 hardware decoding and a software fallback, and the AAC decoder.
#include <algorithm>
#include <cstring>
#include <system_error>
#include <vector>

// FFmpeg's D3D11VA header includes <d3d11.h>: the layer's, outside the C block.
#include "d3d11/d3d11.h"

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/hwcontext_d3d11va.h>
}

#include "zenfa/display/channel/AvcConfig.h"
#include "zenfa/display/device/D3D11Render.h"
#include "zenfa/display/device/DebugLog.h"
#include "zenfa/display/channel/MediaChannel.h"

namespace {

// The decoder configuration is kept with this much zero padding behind it.
constexpr size_t kExtradataPadding = 64;
// A previous configuration is kept for the last-resort reopen only up to this size.
constexpr size_t kMaxKeptConfig = 1024;

bool SetExtradata(AVCodecContext* ctx, const uint8_t* config, size_t n) {
  av_freep(&ctx->extradata);
  ctx->extradata_size = 0;
  if (n == 0) return true;
  ctx->extradata = static_cast<uint8_t*>(av_mallocz(n + kExtradataPadding));
  if (!ctx->extradata) return false;
  std::memcpy(ctx->extradata, config, n);
  ctx->extradata_size = static_cast<int>(n);
  return true;
}

// Parameter sets inside the stream may announce another picture at any time: the decoder
// asks for its format before it allocates anything for the new size, and a picture with a
// side the display cannot draw gets none (that slice fails, its channel shows nothing new).
// The coded size counts: cropping shows less, the decoder allocates it all.
bool PictureWithinBound(const AVCodecContext* ctx) {
  const int w = std::max(ctx->width, ctx->coded_width), h = std::max(ctx->height, ctx->coded_height);
  if (w <= kMaxVideoSide && h <= kMaxVideoSide) return true;
  DebugLog("video decoder: a %dx%d picture refused (sides up to %d)", w, h, kMaxVideoSide);
  return false;
}

// The picture's side, then its charge in the picture budget, before anything is allocated.
bool PictureAllowed(AVCodecContext* context, const AVPixelFormat* formats) {
  return PictureWithinBound(context) && DecoderPictures::ChargeFormat(context, formats);
}

AVPixelFormat GetBoundedSoftwareFormat(AVCodecContext* context, const AVPixelFormat* formats) {
  return PictureAllowed(context, formats) ? avcodec_default_get_format(context, formats) : AV_PIX_FMT_NONE;
}

// A fresh context for every attempt: a context whose open failed is never reused.
AVCodecContextPtr OpenDecoder(const AVCodec* codec, const uint8_t* config, size_t n, AVBufferRef* device,
                              bool chunks, DecoderPictures* pictures) {
  AVCodecContextPtr ctx(avcodec_alloc_context3(codec));
  if (!ctx || !SetExtradata(ctx.get(), config, n)) return nullptr;
  pictures->Attach(ctx.get(), device == nullptr);
  // A picture comes out once its last slice is decoded, not at the end of each packet: a
  // packet holding one slice no longer makes a picture of its own with the rest missing.
  // No packet is held back for it (joining packets by time stamp would wait for the next
  // picture); it needs slice threads only, all the decoder ever uses.
  if (chunks) ctx->flags2 |= AV_CODEC_FLAG2_CHUNKS;
  ctx->max_pixels = kMaxVideoPixels;
  if (device) {
    ctx->hw_device_ctx = av_buffer_ref(device);
    ctx->get_format = GetHwFormat;
    ctx->thread_count = 1;
    ctx->extra_hw_frames = 8;
  } else {
    // Slice threads only: frame threads hold back several frames, and the last pictures
    // of a sender that goes still would never appear.
    ctx->thread_type = FF_THREAD_SLICE;
    ctx->thread_count = 0;
    ctx->get_format = GetBoundedSoftwareFormat;
  }
  if ((device && !ctx->hw_device_ctx) || avcodec_open2(ctx.get(), codec, nullptr) < 0) return nullptr;
  return ctx;
}

// A configuration whose picture the display could not draw, or whose stored pictures no
// level allows, is refused before any decoder is set up for it: the channel keeps the
// decoder it has, or stays without one.
bool RefusedAboveBound(const uint8_t* config, size_t n) {
  int64_t w = 0, h = 0;
  if (SpsAboveBound(config, static_cast<uint32_t>(n), &w, &h)) {
    DebugLog("InitVideo: a %lldx%lld picture refused (sides up to %d)", static_cast<long long>(w),
             static_cast<long long>(h), kMaxVideoSide);
    return true;
  }
  const pictures::DecoderNeed need = pictures::NeedOfConfiguration(config, n);
  if (need.allowed) return false;
  pictures::Log("pictures: a decoder refused: " + need.refusal);
  return true;
}

// Opens a decoder for the configuration once its pictures' charge is taken: with the
// hardware device when there is one, else (or when that fails) in software.
AVCodecContextPtr OpenCharged(MediaChannel* c, const uint8_t* config, size_t n, DecoderPictures* pictures) {
  if (!pictures->ChargeConfiguration(config, n)) return nullptr;
  AVBufferRef* device = D3D11Render::GetDecoderDevice();
  const bool chunks = c->packetsEndInsidePictures;
  AVCodecContextPtr ctx = OpenDecoder(c->decoder, config, n, device, chunks, pictures);
  if (!ctx && device) {
    DebugLog("InitVideo: D3D11VA open failed, fallback to software decoder");
    ctx = OpenDecoder(c->decoder, config, n, nullptr, chunks, pictures);
  }
  return ctx;
}

}  // namespace

AVPixelFormat GetHwFormat(AVCodecContext* context, const AVPixelFormat* formats) {
  if (!PictureAllowed(context, formats)) return AV_PIX_FMT_NONE;
  for (const AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; ++f) {
    if (*f != AV_PIX_FMT_D3D11) continue;
    // The renderer draws decoded surfaces through shader-resource views, so the surface
    // pool carries that binding beside the decoder's. Without such a pool the decoder
    // makes its own, and the renderer draws those frames through the processor instead.
    if (context->hw_device_ctx && !context->hw_frames_ctx) {
      AVBufferRef* frames = nullptr;
      if (avcodec_get_hw_frames_parameters(context, context->hw_device_ctx, AV_PIX_FMT_D3D11, &frames) >= 0) {
        auto* framesContext = reinterpret_cast<AVHWFramesContext*>(frames->data);
        auto* d3d = static_cast<AVD3D11VAFramesContext*>(framesContext->hwctx);
        d3d->BindFlags |= D3D11_BIND_DECODER | D3D11_BIND_SHADER_RESOURCE;
        AVBufferRefPtr pool(frames);
        if (av_hwframe_ctx_init(frames) >= 0) context->hw_frames_ctx = pool.release();
      }
    }
    return *f;
  }
  return avcodec_default_get_format(context, formats);
}

bool InitVideo(MediaChannel* c, const uint8_t* config, int32_t length) {
  const size_t n = (config && length > 0) ? static_cast<size_t>(length) : 0;
  if (RefusedAboveBound(config, n)) return false;

  if (c->decoder && !c->openFailed) {
    const std::vector<uint8_t>& old = c->configuration;
    if (old.size() == n && (n == 0 || std::memcmp(old.data(), config, n) == 0)) return true;
    int newW = 0, newH = 0, oldW = 0, oldH = 0;
    const bool probedNew = ParseSpsSize(config, static_cast<uint32_t>(n), &newW, &newH);
    const bool probedOld = ParseSpsSize(old.data(), static_cast<uint32_t>(old.size()), &oldW, &oldH);
    if (probedNew && probedOld && newW == oldW && newH == oldH) {
      DebugLog("InitVideo: SPS/PPS changed, same %dx%d, keep decoder", newW, newH);
      c->configuration.assign(config, config + n);
      QueueConfiguration(c, config, n, VIDEO_UNIT_KEEP);
      // The running decoder learns the new parameter sets from the stream.
      AvcParameterSets ps;
      if (StartsWithStartCode(config, n))
        PushVideo(c, config, static_cast<uint32_t>(n), VIDEO_UNIT_ANNEXB);
      else if (ReadAvcConfig(config, n, &ps))
        PushVideo(c, config, static_cast<uint32_t>(n), VIDEO_UNIT_AVCC_CONFIG);
      return true;
    }
    if (n > 0)
      DebugLog("InitVideo keep-skip: len=%d probedNew=%d new=%dx%d probedOld=%d old=%dx%d", static_cast<int>(n),
               probedNew, newW, newH, probedOld, oldW, oldH);
    DebugLog("InitVideo rebuild (SPS/PPS changed)");
  }

  // The decoder is opened, rebuilt and closed by the channel's own decoding thread when it
  // reaches the configuration in the stream: the caller holds the display-wide lock, and a
  // thread in the middle of a picture would hold everyone behind it.
  const AVCodec* codec = c->decoder ? c->decoder : avcodec_find_decoder(AV_CODEC_ID_H264);
  if (!codec) {
    DebugLog("Failed to initialize decoder\n");
    return false;
  }
  c->configuration.assign(config, config + n);
  c->openFailed = false;
  QueueConfiguration(c, config, n, VIDEO_UNIT_REOPEN);
  if (!c->decoder) {
    c->decoder = codec;
    c->decoderRunning = true;
    try {
      c->decoderThread = std::thread(DecodeThread, c);
    } catch (const std::system_error& e) {
      // No thread to decode on (the process has as many as it may): this channel stays
      // without a decoder, as when one cannot be opened, and every other goes on.
      DebugLog("InitVideo: no decoding thread: %s", e.what());
      c->decoderRunning = false;
      c->decoder = nullptr;
      c->FlushPackets();
      c->configuration.clear();
      return false;
    }
  }
  return true;
}

void TakeConfiguration(MediaChannel* c, const uint8_t* config, size_t n, uint8_t kind) {
  if (kind == VIDEO_UNIT_KEEP) {
    // Kept as the configuration a later rebuild falls back to.
    if (!c->decoderContext) return;
    SetExtradata(c->decoderContext.get(), config, n);
    return;
  }
  // The running decoder's configuration, the last resort when the new one cannot be opened.
  std::vector<uint8_t> oldConfig;
  if (const AVCodecContext* running = c->decoderContext.get()) {
    if (running->extradata_size > 0 && static_cast<size_t>(running->extradata_size) <= kMaxKeptConfig)
      oldConfig.assign(running->extradata, running->extradata + running->extradata_size);
  } else if (c->suspended) {
    oldConfig = c->resumeConfiguration;
  }
  c->suspended = false;
  c->resumeConfiguration.clear();
  // The old decoder goes first, its pictures out of the budget before the new one is
  // charged: a sender rebuilding at the display's bound would otherwise be refused for its
  // own old decoder. The display shows nothing of it meanwhile either way.
  {
    AVCodecContextPtr oldContext;
    std::shared_ptr<DecoderPictures> oldPictures;
    AVFramePtr oldFrame;
    {
      std::lock_guard<std::mutex> hold(c->decoderMutex);
      oldContext = std::move(c->decoderContext);
      oldPictures = std::move(c->decoderPictures);
      oldFrame = std::move(c->decodeFrame);
      c->currentFrame = nullptr;  // until the first frame comes out
      c->hwDecoding = false;
      c->scaler.reset();
      c->scalerFormat = -1;
      c->frameDirty = 0;
      c->hasFrame = 0;
    }
    oldFrame.reset();
    FreeDecoder(oldContext, oldPictures);
  }
  auto pictures = std::make_shared<DecoderPictures>(c->budgetAddress);
  AVCodecContextPtr ctx = OpenCharged(c, config, n, pictures.get());
  if (!ctx && !oldConfig.empty()) {
    pictures = std::make_shared<DecoderPictures>(c->budgetAddress);
    ctx = OpenCharged(c, oldConfig.data(), oldConfig.size(), pictures.get());
  }
  AVFramePtr frame(ctx ? av_frame_alloc() : nullptr);
  AVPacketPtr packet(ctx ? av_packet_alloc() : nullptr);
  if (!frame || !packet) ctx.reset();
  if (ctx) {
    DebugLog("InitVideo: decoder=%s", ctx->hw_device_ctx ? "d3d11va" : "software");
    // Annex-B parameter sets go through the decoder once; an avcC record was read as the
    // context's configuration at open and is no stream data.
    if (n > 0 && StartsWithStartCode(config, n) && av_new_packet(packet.get(), static_cast<int>(n)) == 0) {
      std::memcpy(packet->data, config, n);
      pictures->NoteStream(config, n);
      if (avcodec_send_packet(ctx.get(), packet.get()) == 0) {
        AVFramePtr scratch(av_frame_alloc());
        while (scratch && avcodec_receive_frame(ctx.get(), scratch.get()) == 0) {
        }
      }
      av_packet_unref(packet.get());
    }
  } else {
    DebugLog("Failed to initialize decoder\n");
  }
  {
    std::lock_guard<std::mutex> hold(c->decoderMutex);
    c->hwDecoding = ctx && ctx->hw_device_ctx != nullptr;
    c->decoderContext = std::move(ctx);
    c->decoderPictures = c->decoderContext ? std::move(pictures) : nullptr;
    c->decodeFrame = std::move(frame);
    c->pendingPacket = std::move(packet);
    c->framesSinceOpen = 0;
  }
  if (pictures) {
    AVCodecContextPtr none;
    FreeDecoder(none, pictures);  // a charge taken for a decoder that did not open
  }
  c->openFailed = !c->decoderContext;
}

void SuspendIdleDecoder(MediaChannel* c) {
  std::vector<uint8_t> config;
  if (const AVCodecContext* running = c->decoderContext.get()) {
    if (running->extradata_size > 0 && static_cast<size_t>(running->extradata_size) <= kMaxKeptConfig)
      config.assign(running->extradata, running->extradata + running->extradata_size);
  }
  AVCodecContextPtr context;
  std::shared_ptr<DecoderPictures> pictures;
  {
    // The picture shown stays: it holds the charge's floor by its own reference.
    std::lock_guard<std::mutex> hold(c->decoderMutex);
    context = std::move(c->decoderContext);
    pictures = std::move(c->decoderPictures);
  }
  FreeDecoder(context, pictures);
  c->resumeConfiguration = std::move(config);
  c->suspended = true;
  // What is queued was coded against the freed decoder's pictures: the stream goes on at
  // its next key frame.
  {
    std::lock_guard<std::mutex> hold(c->inputMutex);
    OnQueueOverflow(c);
  }
  DebugLog("idle decoder freed for another sender's pictures");
}

void ResumeDecoder(MediaChannel* c) {
  const std::vector<uint8_t> config = c->resumeConfiguration;
  // The configuration is the one asked for: not also its own last resort.
  c->suspended = false;
  TakeConfiguration(c, config.data(), config.size(), VIDEO_UNIT_REOPEN);
  if (!c->decoderContext) {
    // No room yet: asked again at the next key frame.
    c->resumeConfiguration = config;
    c->suspended = true;
    std::lock_guard<std::mutex> hold(c->inputMutex);
    c->waitingForIdr = true;
  }
}

void ReleaseVideo(MediaChannel* c) {
  if (!c->decoder) return;
  DebugLog("ReleaseVideo enter");
  c->decoderRunning = false;
  if (c->decoderThread.joinable()) c->decoderThread.join();
  c->FlushPackets();
  AVCodecContextPtr context;
  std::shared_ptr<DecoderPictures> pictures;
  {
    std::lock_guard<std::mutex> hold(c->decoderMutex);
    c->decodeFrame.reset();
    c->currentFrame = nullptr;
    context = std::move(c->decoderContext);
    pictures = std::move(c->decoderPictures);
    c->pendingPacket.reset();
    c->scaler.reset();
    c->scalerFormat = -1;
    c->decoder = nullptr;
    c->decoderSize[0] = c->decoderSize[1] = 0;
    c->hwDecoding = false;
    c->frameDirty = 0;
    c->hasFrame = 0;
  }
  FreeDecoder(context, pictures);
  c->configuration.clear();
  c->openFailed = false;
  c->suspended = false;
  c->resumeConfiguration.clear();
  DebugLog("ReleaseVideo exit");
}

void InitAudio(MediaChannel* c) {
  if (c->audioReady) return;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
  if (!codec) {
    DebugLog("cannot find aac decoder\n");
    return;
  }
  c->audioCodec = codec;
  c->audioContext.reset(avcodec_alloc_context3(codec));
  if (!c->audioContext || avcodec_open2(c->audioContext.get(), codec, nullptr) < 0)
    DebugLog("cannot open aac decoder\n");
  DebugLog("InitAudio ctx=%p", static_cast<void*>(c->audioContext.get()));
  c->audioPacket.reset(av_packet_alloc());
  c->audioFrame.reset(av_frame_alloc());
  c->resampler.reset();
  c->resamplerRate = 0;
  c->resamplerChannels = 0;
  c->resamplerFormat = -1;
  c->audioReady = true;
}
