// MediaChannel: the record, the video input (PushVideo and its IDR gate), the overflow
// rule and the decoder thread.
#include "zenfa/display/channel/MediaChannel.h"

#include <cstring>
#include <new>
#include <vector>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "bytes/ByteReader.h"
#include "common/pictures/AnnexB.h"
#include "zenfa/display/channel/AvcConfig.h"
#include "zenfa/display/channel/PictureEnd.h"
#include "zenfa/display/device/DebugLog.h"
#include "zenfa/rtp/h264_unpacker.h"
#include "zenfa/rtp/rtp_packet.h"
#include "zenfa/rtp/rtp_payload.h"

namespace {

constexpr int32_t kPacketQueueCapacity = 64;
constexpr int32_t kAudioQueueCapacity = 100;
// An access unit gathered from RTP is handed on at the latest at this size, so a sender
// that never ends one cannot grow the buffer without bound.
constexpr size_t kMaxAccessUnit = 2 * kMaxNalUnit;
constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

std::atomic<int> parseMessages{0};

VideoUnit* MakeUnit(size_t size) {
  AVBufferRefPtr buf(av_buffer_alloc(size + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!buf) return nullptr;
  std::memset(buf->data + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  auto* unit = new (std::nothrow) VideoUnit{{nullptr, nullptr}, buf.get(), static_cast<uint32_t>(size), VIDEO_UNIT_DATA};
  if (unit) buf.release();
  return unit;
}

void FreeUnit(VideoUnit* unit) {
  av_buffer_unref(&unit->buffer);
  delete unit;
}

VideoUnit* CopyUnit(const uint8_t* bytes, size_t size) {
  VideoUnit* unit = MakeUnit(size);
  if (unit && size) std::memcpy(unit->buffer->data, bytes, size);
  return unit;
}

void QueueUnit(MediaChannel* c, VideoUnit* unit) {
  if (!unit) return;
  // Past the queue's bytes the queue overflows as at its count, and the unit is queued
  // after the drop, alone however large.
  if (!fifo_is_empty(&c->packetQueue) && c->queuedBytes + unit->size > kMaxQueuedVideoBytes) OnQueueOverflow(c);
  fifo_push(&unit->link, &c->packetQueue);
}

// The packet queue's hooks: every push and pop, the decoder's and the overflow's alike,
// counts the unit's bytes.
void CountPushed(fifo* queue, fifo_link* item) {
  reinterpret_cast<MediaChannel*>(queue->userWord)->queuedBytes += FIFO_ITEM(item, VideoUnit, link)->size;
}
void CountPopped(fifo* queue, fifo_link* item) {
  reinterpret_cast<MediaChannel*>(queue->userWord)->queuedBytes -= FIFO_ITEM(item, VideoUnit, link)->size;
}

// The IDR gate for a unit holding an IDR slice and/or non-IDR slices. True: queue it.
bool PassIdrGate(MediaChannel* c, bool hasIdr, bool hasNonIdr) {
  if (!c->waitingForIdr) return true;
  if (hasIdr) {
    DebugLog("first IDR received, %d non-IDR packets dropped", static_cast<int>(c->droppedBeforeIdr));
    c->waitingForIdr = false;
    c->droppedBeforeIdr = 0;
    return true;
  }
  if (hasNonIdr) {
    const uint32_t dropped = ++c->droppedBeforeIdr;
    if (dropped <= 20 || dropped % 100 == 0)
      DebugLog("still waiting for IDR, %d non-IDR packets dropped", static_cast<int>(dropped));
    return false;
  }
  return true;  // parameter sets, SEI
}

// True when the units fit the frame, whether or not the IDR gate lets it through.
bool PushAvcc(MediaChannel* c, const uint8_t* bytes, uint32_t length) {
  VideoUnit* unit = CopyUnit(bytes, length);
  if (!unit) return false;
  uint8_t* d = unit->buffer->data;
  const size_t n = length;
  ByteReader r(d, n);
  size_t p = 0;  // where the unit being read begins
  bool hasIdr = false, hasNonIdr = false;
  // Lengths come from the network: compare against what remains, never add to them.
  while (r.Remaining() >= 4) {
    p = r.Position();
    const uint32_t l = r.Be32();
    if (l == 0 || l > r.Remaining()) {
      if (parseMessages++ < 10)
        DebugLog("video packet parse overrun: rLen=%u nalLen=%u size=%d (decrypt desync?)", static_cast<unsigned>(p),
                 l, static_cast<int>(n));
      break;
    }
    const uint8_t type = r.Bytes(l)[0] & 31;
    std::memcpy(d + p, kStartCode, 4);
    if (type == 5) hasIdr = true;
    if (type >= 1 && type <= 4) hasNonIdr = true;
    p = r.Position();
  }
  if (p != n) {
    if (parseMessages++ < 10)
      DebugLog("video packet parse misaligned: rLen=%u size=%d, dropped", static_cast<unsigned>(p), static_cast<int>(n));
    FreeUnit(unit);
    return false;
  }
  if (PassIdrGate(c, hasIdr, hasNonIdr))
    QueueUnit(c, unit);
  else
    FreeUnit(unit);
  return true;
}

// True when the record reads.
bool PushAvcConfig(MediaChannel* c, const uint8_t* bytes, uint32_t length) {
  AvcParameterSets ps;
  if (!ReadAvcConfig(bytes, length, &ps)) return false;
  VideoUnit* unit = MakeUnit(ps.spsLength + ps.ppsLength + 8);
  if (!unit) return true;
  uint8_t* d = unit->buffer->data;
  std::memcpy(d, kStartCode, 4);
  std::memcpy(d + 4, ps.sps, ps.spsLength);
  std::memcpy(d + 4 + ps.spsLength, kStartCode, 4);
  std::memcpy(d + 8 + ps.spsLength, ps.pps, ps.ppsLength);
  QueueUnit(c, unit);
  return true;
}

// Hands the gathered RTP access unit to the decoder thread as one unit.
void FlushRtpAccessUnit(MediaChannel* c) {
  if (c->rtpAccessUnit.empty()) return;
  VideoUnit* unit = CopyUnit(c->rtpAccessUnit.data(), c->rtpAccessUnit.size());
  c->rtpAccessUnit.clear();
  QueueUnit(c, unit);
}

// True when the bytes are an RTP packet with a payload.
bool PushRtp(MediaChannel* c, const uint8_t* bytes, uint32_t length) {
  rtp_packet pkt;
  const bool parsed = rtp_packet_parse(&pkt, bytes, static_cast<int>(length)) == 0 && pkt.payloadLength > 0;
  if (!c->rtpUnpacker) {
    // Only the frame callback is ever called by an unpacker.
    static const rtp_payload_handler handler = {nullptr, nullptr, &OnRtpFrame};
    c->rtpUnpacker = rtp_unpacker_create(96, "H264", &handler, c);
    if (!c->rtpUnpacker) return parsed;
  }
  rtp_unpacker_input(c->rtpUnpacker, bytes, static_cast<int>(length));
  // The marker bit ends an access unit (RFC 6184): hand it on without waiting for the
  // next picture's first packet.
  if (parsed && pkt.header.marker) FlushRtpAccessUnit(c);
  return parsed;
}

// Hands every frame the decoder has ready to the display. Each is received into the
// thread's own frame without the channel's decoder lock (a receive that finds none empties
// its frame), and only its reference moves into decodeFrame under the lock: the display
// never waits for a decode, and the picture it may still hold stays alive by its own
// reference.
void ReceiveFrames(MediaChannel* c, AVFrame* received) {
  while (avcodec_receive_frame(c->decoderContext.get(), received) == 0) {
    uint32_t n;
    {
      std::lock_guard<std::mutex> hold(c->decoderMutex);
      av_frame_unref(c->decodeFrame.get());
      av_frame_move_ref(c->decodeFrame.get(), received);
      c->currentFrame = c->decodeFrame.get();
      c->framePending = 1;
      c->frameDirty = 1;
      c->hasFrame = 1;
      n = ++c->framesSinceOpen;
    }
    c->decoderPictures->Shown();
    if (n <= 3) {
      // Only this thread changes decodeFrame: read without the lock.
      const AVFrame* f = c->decodeFrame.get();
      const char* fmt = av_get_pix_fmt_name(static_cast<AVPixelFormat>(f->format));
      DebugLog("decoded frame #%d after init: %dx%d fmt=%s", static_cast<int>(n), f->width, f->height,
               fmt ? fmt : "none");
    }
  }
}

// Copies the decoder's picture size, which the display lays a tile out by before the first
// picture comes, under the lock when it changed.
void PublishDecoderSize(MediaChannel* c) {
  const AVCodecContext* ctx = c->decoderContext.get();
  const int32_t w = ctx ? ctx->width : 0, h = ctx ? ctx->height : 0;
  if (w == c->decoderSize[0] && h == c->decoderSize[1]) return;
  std::lock_guard<std::mutex> hold(c->decoderMutex);
  c->decoderSize[0] = w;
  c->decoderSize[1] = h;
}

}  // namespace

MediaChannel::MediaChannel() {
  fifo_init(&packetQueue, 0);
  fifo_set_option(&packetQueue, FIFO_OPT_CAPACITY, kPacketQueueCapacity, nullptr);
  fifo_set_option(&packetQueue, FIFO_OPT_ON_FULL, reinterpret_cast<uintptr_t>(&OnQueueOverflow), this);
  fifo_set_option(&packetQueue, FIFO_OPT_USER_WORD, reinterpret_cast<uintptr_t>(this), nullptr);
  fifo_set_option(&packetQueue, FIFO_OPT_PUSH_HOOK, reinterpret_cast<uintptr_t>(&CountPushed), nullptr);
  fifo_set_option(&packetQueue, FIFO_OPT_POP_HOOK, reinterpret_cast<uintptr_t>(&CountPopped), nullptr);
  fifo_init(&audioBlocks, 0);
  fifo_set_option(&audioBlocks, FIFO_OPT_CAPACITY, kAudioQueueCapacity, nullptr);
  audioOut = static_cast<uint8_t*>(av_malloc(kAudioOutBytes));
}

MediaChannel::~MediaChannel() {
  ReleaseVideo(this);
  FlushAudioBlocks();
  if (miracastTexture) {
    miracastTexture->Release();
    miracastTexture = nullptr;
  }
  // The AAC decoder, its packet and frame and the resampler belong to the audio state:
  // none is made before audioReady is set (the resampler neither). Each handle frees its
  // object once, here or, for anything made otherwise, with the channel.
  if (audioReady) {
    resampler.reset();
    audioFrame.reset();
    audioPacket.reset();
    audioContext.reset();
  }
  av_freep(&audioOut);
  if (decoderThread.joinable()) {
    decoderRunning = false;
    decoderThread.join();
  }
  FlushPackets();
  rtp_unpacker_destroy(rtpUnpacker);
  fifo_destroy(&packetQueue);
  fifo_destroy(&audioBlocks);
}

void MediaChannel::FlushPackets() {
  std::lock_guard<std::mutex> hold(inputMutex);
  while (fifo_link* l = fifo_pop(&packetQueue)) FreeUnit(FIFO_ITEM(l, VideoUnit, link));
  rtpAccessUnit.clear();
}

void MediaChannel::FlushAudioBlocks() {
  std::lock_guard<std::mutex> hold(audioMutex);
  while (fifo_link* l = fifo_pop(&audioBlocks)) {
    AudioBlock* b = FIFO_ITEM(l, AudioBlock, link);
    delete[] b->bytes;
    delete b;
  }
}

void MediaChannel::PushAudioBlock(const uint8_t* bytes, uint32_t length) {
  if (!bytes || length < 1) return;
  auto* b = new (std::nothrow) AudioBlock{{nullptr, nullptr}, new (std::nothrow) uint8_t[length], length};
  if (!b) return;
  if (!b->bytes) {
    delete b;
    return;
  }
  std::memcpy(b->bytes, bytes, length);
  std::lock_guard<std::mutex> hold(audioMutex);
  fifo_push(&b->link, &audioBlocks);
}

void MediaChannel::SetAudioFormat(int32_t frameSamples, int32_t sampleRate) {
  audioFrameSamples = frameSamples;
  audioSampleRate = sampleRate;
}

bool PushVideo(MediaChannel* c, const uint8_t* bytes, uint32_t length, uint32_t type) {
  if (!c || type > VIDEO_UNIT_RTP || (!bytes && length)) return false;
  std::lock_guard<std::mutex> hold(c->inputMutex);
  switch (type) {
    case VIDEO_UNIT_AVCC:
      return PushAvcc(c, bytes, length);
    case VIDEO_UNIT_AVCC_CONFIG:
      return PushAvcConfig(c, bytes, length);
    case VIDEO_UNIT_ANNEXB:
      if (length) QueueUnit(c, CopyUnit(bytes, length));
      return length > 0;
    case VIDEO_UNIT_RTP:
      return length && PushRtp(c, bytes, length);
  }
  return false;
}

// Called as the queue's on-full handler, and by QueueUnit when a unit would take the queue
// past its bytes.
void OnQueueOverflow(void* channel) {
  auto* c = static_cast<MediaChannel*>(channel);
  int dropped = 0;
  // A configuration change queued just before the overflow must outlive it: the next
  // IDR is coded with those parameter sets, and the decoder would take it with the old
  // ones. The newest SPS and PPS are kept and queued again ahead of what follows.
  // So must the newest reopen: the units after it are for its decoder (a kept
  // configuration only updates the context and may go).
  std::vector<uint8_t> sps, pps;
  VideoUnit* reopen = nullptr;
  while (fifo_link* l = fifo_pop(&c->packetQueue)) {
    VideoUnit* unit = FIFO_ITEM(l, VideoUnit, link);
    if (unit->kind == VIDEO_UNIT_REOPEN) {
      if (reopen) FreeUnit(reopen);
      reopen = unit;
      sps.clear();  // older parameter sets belong to the decoder it replaces
      pps.clear();
      continue;
    }
    if (unit->kind == VIDEO_UNIT_DATA) ForEachAnnexBUnit(unit->buffer->data, unit->size, [&](const uint8_t* nal, size_t size) {
      const uint8_t type = nal[0] & 31;
      if (type == 7) sps.assign(nal, nal + size);
      if (type == 8) pps.assign(nal, nal + size);
      return true;
    });
    FreeUnit(unit);
    ++dropped;
  }
  c->waitingForIdr = true;
  DebugLog("video queue overflow: dropped %d packets, waiting for next IDR", dropped);
  if (reopen) QueueUnit(c, reopen);
  if (sps.empty() && pps.empty()) return;
  VideoUnit* kept = MakeUnit((sps.empty() ? 0 : 4 + sps.size()) + (pps.empty() ? 0 : 4 + pps.size()));
  if (!kept) return;
  uint8_t* d = kept->buffer->data;
  for (const std::vector<uint8_t>* set : {&sps, &pps}) {
    if (set->empty()) continue;
    std::memcpy(d, kStartCode, 4);
    std::memcpy(d + 4, set->data(), set->size());
    d += 4 + set->size();
  }
  QueueUnit(c, kept);
}

void QueueConfiguration(MediaChannel* c, const uint8_t* config, size_t length, uint8_t kind) {
  VideoUnit* unit = CopyUnit(config, length);
  if (!unit) return;
  unit->kind = kind;
  std::lock_guard<std::mutex> hold(c->inputMutex);
  if (kind == VIDEO_UNIT_REOPEN) {
    FlushRtpAccessUnit(c);  // what was gathered belongs to the decoder before
    c->waitingForIdr = true;
    c->droppedBeforeIdr = 0;
  }
  QueueUnit(c, unit);
}

int OnRtpFrame(void* channel, const void* data, int bytes, uint32_t timestamp, int /*flags*/) {
  auto* c = static_cast<MediaChannel*>(channel);
  if (bytes < 0) return 0;
  const auto* nal = static_cast<const uint8_t*>(data);
  // A new timestamp starts a new access unit even when the marker of the last was lost.
  if (!c->rtpAccessUnit.empty() && timestamp != c->rtpAccessUnitTimestamp) FlushRtpAccessUnit(c);
  if (bytes >= 1 && c->waitingForIdr) {
    const uint8_t type = nal[0] & 31;
    if (type == 5) {
      DebugLog("first IDR received (rtp), %d non-IDR packets dropped", static_cast<int>(c->droppedBeforeIdr));
      c->waitingForIdr = false;
      c->droppedBeforeIdr = 0;
    } else if (type >= 1 && type <= 4) {
      ++c->droppedBeforeIdr;
      return 0;
    }
  }
  if (c->rtpAccessUnit.size() + 4 + static_cast<size_t>(bytes) > kMaxAccessUnit) FlushRtpAccessUnit(c);
  c->rtpAccessUnit.insert(c->rtpAccessUnit.end(), kStartCode, kStartCode + 4);
  c->rtpAccessUnit.insert(c->rtpAccessUnit.end(), nal, nal + bytes);
  c->rtpAccessUnitTimestamp = timestamp;
  return 0;
}

void DecodeThread(MediaChannel* c) {
  if (!c->decoderRunning) return;
  AVFramePtr received(av_frame_alloc());
  if (!received) return;
  PictureEnds pictureEnds;
  while (c->decoderRunning) {
    // An idle decoder whose charge the budget gave to another sender is freed at once.
    if (c->decoderPictures && c->decoderPictures->Revoked()) {
      SuspendIdleDecoder(c);
      pictureEnds = PictureEnds{};
    }
    fifo_link* l;
    {
      std::lock_guard<std::mutex> hold(c->inputMutex);
      l = fifo_pop(&c->packetQueue);
    }
    if (!l) {
      Sleep(1);
      continue;
    }
    VideoUnit* unit = FIFO_ITEM(l, VideoUnit, link);
    if (unit->kind == VIDEO_UNIT_DATA && !c->decoderContext && c->suspended) {
      ResumeDecoder(c);
      pictureEnds = PictureEnds{};
      PublishDecoderSize(c);
    }
    if (unit->kind != VIDEO_UNIT_DATA || !c->decoderContext) {
      // Without a decoder (its open failed) the stream waits for the next configuration.
      if (unit->kind != VIDEO_UNIT_DATA) TakeConfiguration(c, unit->buffer->data, unit->size, unit->kind);
      if (unit->kind == VIDEO_UNIT_REOPEN) pictureEnds = PictureEnds{};
      PublishDecoderSize(c);
      FreeUnit(unit);
      continue;
    }
    AVPacket* pkt = c->pendingPacket.get();
    // The unit's buffer is already padded for the decoder: hand it over without a copy.
    pkt->buf = unit->buffer;
    pkt->data = unit->buffer->data;
    pkt->size = static_cast<int>(unit->size);
    unit->buffer = nullptr;
    delete unit;
    if (pkt->size < 1) {
      av_packet_unref(pkt);
      continue;
    }
    // The decoder is this thread's alone: it decodes without the channel's decoder lock,
    // which the display takes in every pass under the display-wide lock. A picture slow to
    // decode costs its own tile only; the display draws the picture before meanwhile.
    const uint32_t framesBefore = c->framesSinceOpen;
    c->decoderPictures->NoteStream(pkt->data, static_cast<size_t>(pkt->size));
    pictureEnds.BeforeSend(c->decoderContext.get(), pkt->data, static_cast<size_t>(pkt->size));
    int ret = avcodec_send_packet(c->decoderContext.get(), pkt);
    // A decoder that holds frames refuses new input until they are taken: take them and
    // send the same packet again rather than lose it.
    while (ret == AVERROR(EAGAIN)) {
      const uint32_t before = c->framesSinceOpen;
      ReceiveFrames(c, received.get());
      if (c->framesSinceOpen == before) break;
      ret = avcodec_send_packet(c->decoderContext.get(), pkt);
    }
    if (ret < 0) {
      {
        // The picture shown is drawn again.
        std::lock_guard<std::mutex> hold(c->decoderMutex);
        c->frameDirty = c->hasFrame.load();
      }
      OutputDebugStringA("video decoder error\n");
    } else {
      ReceiveFrames(c, received.get());
    }
    PublishDecoderSize(c);
    pictureEnds.AfterSend(c->framesSinceOpen != framesBefore);
    av_packet_unref(pkt);
  }
}
