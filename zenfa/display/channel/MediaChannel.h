// MediaChannel: one displayed source (an AirPlay sender, a pulled RTSP stream or a
// Miracast connection). It owns everything between the receiving thread and the display
// thread for that source: the packet queue, the H.264 decoder and its decoder thread,
// the newest decoded frame, the caption, the AAC decoder and the audio format it asks
// the output for.
//
// Threads and locks:
// - Receiving threads call PushVideo and InitVideo while holding VideoScreen::mutex;
//   PushVideo holds inputMutex for the whole call, so the overflow handler and the RTP
//   unit callback run under it. InitVideo only queues: the decoder thread opens, rebuilds
//   and frees the decoder itself, when it reaches the configuration in the stream, so no
//   holder of VideoScreen::mutex ever waits for a decoder. ReleaseVideo joins the thread:
//   it runs where the channel is destroyed, away from VideoScreen::mutex.
// - The decoder thread takes inputMutex only around each pop; it never holds both. The
//   decoder context, pendingPacket and the frames being received are its own: it sends and
//   receives without decoderMutex and takes that lock only to hand a decoded picture over
//   (its reference moves into decodeFrame), to swap a rebuilt decoder in and to publish the
//   decoder's picture size. A picture slow to decode never holds the display.
// - currentFrame, decodeFrame, decoderSize, frameDirty, hasFrame and the setting of
//   framePending change only under decoderMutex; the display thread reads the frame under
//   it (LockDecoder/UnlockDecoder) and clears frameDirty and framePending once it drew it.
// - audioBlocks is guarded by audioMutex.
// Lock order: VideoScreen::mutex, then one of the channel's mutexes (never two at once),
// then the renderer's mutex (which FFmpeg takes inside a hardware decode).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "d3d11/d3d11.h"
#include "win32/windows.h"
#include "common/pictures/DecoderPictures.h"
#include "zenfa/display/channel/fifo.h"
#include "zenfa/ffmpeg/FfmpegHandles.h"

struct rtp_unpacker;

// One queued video unit: Annex-B bytes (starting with a start code) in a buffer with
// FFmpeg's input padding, so the decoder thread hands the buffer to the decoder as it is.
// A plain record, as the queue finds it from its link by offset.
struct VideoUnit {
  fifo_link link;
  AVBufferRef* buffer;
  uint32_t size;
  uint8_t kind;  // VIDEO_UNIT_DATA, or a configuration for the decoder thread
};

// What a queued unit is: stream data for the decoder, or a configuration the decoder
// thread takes in its place in the stream (kept: the decoder stays; reopen: the decoder is
// rebuilt for it).
enum : uint8_t {
  VIDEO_UNIT_DATA = 0,
  VIDEO_UNIT_KEEP = 1,
  VIDEO_UNIT_REOPEN = 2,
};

// One queued audio block.
struct AudioBlock {
  fifo_link link;
  uint8_t* bytes;
  uint32_t size;
};

struct ChannelRect {
  int32_t x = 0, y = 0, w = 0, h = 0;
};

// Content-detection state of a Miracast channel (the display thread's).
struct ContentRect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;  // applied; all 0: the whole frame
  int32_t frameWidth = 0, frameHeight = 0;           // the frame size it was taken from
  int32_t candLeft = 0, candTop = 0, candRight = 0, candBottom = 0;
  int32_t repeat = 0;
  DWORD lastTick = 0;
};

// PushVideo unit types.
enum : uint32_t {
  VIDEO_UNIT_AVCC = 0,        // NAL units each after a 4-byte big-endian length
  VIDEO_UNIT_AVCC_CONFIG = 1, // avcC decoder configuration record
  VIDEO_UNIT_ANNEXB = 2,      // Annex-B data
  VIDEO_UNIT_RTP = 3,         // one RTP packet of payload type 96 carrying H.264
};

class MediaChannel {
 public:
  MediaChannel();
  ~MediaChannel();
  MediaChannel(const MediaChannel&) = delete;
  MediaChannel& operator=(const MediaChannel&) = delete;

  void LockDecoder() { decoderMutex.lock(); }
  void UnlockDecoder() { decoderMutex.unlock(); }
  // Pops and frees every queued video unit.
  void FlushPackets();
  // Pops and frees every audio block.
  void FlushAudioBlocks();
  // Copies a block of at least 1 byte onto audioBlocks.
  void PushAudioBlock(const uint8_t* bytes, uint32_t length);
  void SetAudioFormat(int32_t frameSamples, int32_t sampleRate);

  // ---- identity ----
  std::string caption;
  // The sender's address (a pulled stream's host) whose share of the picture budget its
  // decoder counts in. Set before InitVideo.
  std::string budgetAddress;
  int32_t socket = -1;      // the AirPlay sender's mirroring socket, -1 when none
  int32_t miracastId = -1;  // the Miracast connection id, -1 for other sources

  // ---- video input (inputMutex) ----
  std::mutex inputMutex;
  fifo packetQueue;
  std::atomic<size_t> queuedBytes{0};  // of the units in packetQueue, counted by its hooks
  bool waitingForIdr = false;
  uint32_t droppedBeforeIdr = 0;
  rtp_unpacker* rtpUnpacker = nullptr;
  // NAL units of the RTP access unit being gathered (start codes included): a picture of
  // several slices reaches the decoder as one packet.
  std::vector<uint8_t> rtpAccessUnit;
  uint32_t rtpAccessUnitTimestamp = 0;

  // ---- decoder (decoderMutex) ----
  std::mutex decoderMutex;
  const AVCodec* decoder = nullptr;  // set while the channel has a decoder
  AVCodecContextPtr decoderContext;  // the decoder thread's (the pointer changes under the lock)
  std::shared_ptr<DecoderPictures> decoderPictures;  // its pictures' charge, beside it
  AVFramePtr decodeFrame;            // the newest picture handed over
  AVFrame* currentFrame = nullptr;   // what the display draws: decodeFrame once one came out
  AVPacketPtr pendingPacket;         // the packet being sent (kept when the decoder refused it)
  int32_t decoderSize[2] = {0, 0};   // the decoder's picture size, for the display before a picture
  std::thread decoderThread;
  std::atomic<bool> decoderRunning{false};
  bool hwDecoding = false;
  // The source's packets may end inside a picture (a pulled stream: FFmpeg's RTSP reader
  // hands slices over one by one): the decoder is opened to join them into the picture.
  // Set before InitVideo; read when the decoder opens.
  std::atomic<bool> packetsEndInsidePictures{false};
  std::atomic<uint8_t> frameDirty{0};
  std::atomic<uint8_t> hasFrame{0};
  std::atomic<uint32_t> framePending{0};
  std::atomic<uint32_t> framesSinceOpen{0};  // frames decoded since the decoder opened
  // The newest configuration InitVideo took, what the next one is compared with (written
  // by InitVideo only, whose callers hold VideoScreen::mutex).
  std::vector<uint8_t> configuration;
  std::atomic<bool> openFailed{false};  // the decoder thread could not open a decoder for it
  // The decoder thread's own: a decoder freed while idle, its charge taken for a newcomer,
  // is opened again with this configuration at the next key frame.
  std::vector<uint8_t> resumeConfiguration;
  bool suspended = false;
  int32_t videoSize[2] = {0, 0};

  // ---- audio (audioMutex guards audioBlocks) ----
  std::mutex audioMutex;
  fifo audioBlocks;
  const AVCodec* audioCodec = nullptr;
  AVCodecContextPtr audioContext;
  AVPacketPtr audioPacket;
  AVFramePtr audioFrame;
  bool audioReady = false;
  SwrContextPtr resampler;
  int32_t resamplerRate = 0;
  int32_t resamplerChannels = 0;
  int32_t resamplerFormat = -1;
  uint8_t* audioOut = nullptr;  // 384000 bytes of 48 kHz 16-bit stereo
  int32_t audioOutSize = 0;     // bytes of the last conversion
  int32_t audioFrameSamples = 1024;
  int32_t audioSampleRate = 48000;

  // ---- Miracast ----
  ID3D11Texture2D* miracastTexture = nullptr;  // one reference held; the newest texture
  int32_t miracastWidth = 0, miracastHeight = 0;
  DWORD lastFrameTick = 0;

  // ---- display thread's own state ----
  ContentRect contentRect;
  // The scaler is the display's, made and used under decoderMutex; the decoder thread
  // drops it under that lock when it rebuilds or releases the decoder.
  SwsContextPtr scaler;
  int32_t scalerFormat = -1;  // source format the scaler was made for
  int32_t scalerWidth = 0, scalerHeight = 0, scalerRange = 0, scalerColorspace = 0;
  AVFramePtr scaledFrame;
  ChannelRect rect;
};

constexpr int32_t kAudioOutBytes = 384000;

// The largest picture side the display draws (it skips a larger picture). No decoder is
// set up for a larger picture, nor allocates one when parameter sets inside the stream
// announce it: a sender's few bytes would otherwise buy gigabytes that show nothing.
constexpr int32_t kMaxVideoSide = static_cast<int32_t>(pictures::kMaxSide);
constexpr int64_t kMaxVideoPixels = int64_t{kMaxVideoSide} * kMaxVideoSide;

// The bytes the packet queue holds beside its 64 units: a unit that would take it past them
// overflows it as the 65th unit does. A pull's unit may reach 16 MiB and a mirroring frame
// 4 MiB, and 64 of them, queued while the decoder fell behind, held a gigabyte; a real
// stream's units average far below the half megabyte that 64 of them would need.
constexpr size_t kMaxQueuedVideoBytes = size_t{32} << 20;

// Feeds one video unit of the given type (VIDEO_UNIT_*); types above 3 are ignored.
// True when the unit parsed as its type (AVCC units that fit it, an avcC record that
// reads, Annex-B data, an RTP packet with a payload), whether or not the IDR gate let it
// through: the sender's stream still flows.
bool PushVideo(MediaChannel* channel, const uint8_t* bytes, uint32_t length, uint32_t type);
// The packet queue's on-full handler: drops every queued unit and closes the IDR gate.
void OnQueueOverflow(void* channel);
// The RTP unpacker's NAL unit callback.
int OnRtpFrame(void* channel, const void* nal, int bytes, uint32_t timestamp, int flags);
// Body of the decoder thread.
void DecodeThread(MediaChannel* channel);
// Queues a configuration (VIDEO_UNIT_KEEP or VIDEO_UNIT_REOPEN) in order with the video
// units; a reopen closes the IDR gate, as the pictures after it are for the new decoder.
void QueueConfiguration(MediaChannel* channel, const uint8_t* config, size_t length, uint8_t kind);
// The decoder thread's work on a configuration unit: a kept one becomes the context's
// configuration; a reopen opens a new decoder for it (hardware, software, then the old
// configuration) and swaps it in, or leaves the channel without one.
void TakeConfiguration(MediaChannel* channel, const uint8_t* config, size_t length, uint8_t kind);

// Opens, keeps or rebuilds the H.264 decoder for a configuration (avcC or Annex-B
// parameter sets; may be empty): starts the decoder thread on first use and queues the
// configuration to it. The caller holds VideoScreen::mutex. False when the configuration
// was refused (a picture above kMaxVideoSide) or no H.264 decoder exists: the channel then
// keeps what it has. A decoder that the thread cannot open leaves the channel without a
// picture ("Failed to initialize decoder" in the debug log) until the next configuration.
bool InitVideo(MediaChannel* channel, const uint8_t* config, int32_t length);
// The decoder thread's work when the budget took its idle decoder's charge: frees the
// decoder (the picture shown stays) and waits for the next key frame.
void SuspendIdleDecoder(MediaChannel* channel);
// Opens such a decoder again when its stream goes on; without room it stays suspended.
void ResumeDecoder(MediaChannel* channel);
// Stops the decoder thread and frees the decoder state; nothing without a decoder.
void ReleaseVideo(MediaChannel* channel);
// The decoder's format callback with hardware decoding.
AVPixelFormat GetHwFormat(AVCodecContext* context, const AVPixelFormat* formats);
// The coded picture size from the first SPS of an avcC record or of Annex-B data.
bool ParseSpsSize(const uint8_t* bytes, uint32_t length, int* width, int* height);
// True when the first SPS reads and the picture it codes has a side above kMaxVideoSide;
// that coded size in *width and *height.
bool SpsAboveBound(const uint8_t* bytes, uint32_t length, int64_t* width, int64_t* height);
// Creates the channel's AAC decoder once.
void InitAudio(MediaChannel* channel);
