// One memory budget for every decoded picture of the process, whichever road brought it
// (mirroring, "$" video, RECORD pushes, pulls and their stream-information decoder,
// Miracast): what each decoder holds (its reference and reordered pictures, the one being
// decoded and the one shown, with the decoder's per-picture motion tables) and what is made
// at a picture's size for it (conversion buffers, frame-ring textures).
//
// Each holder keeps a Charge: before a decoder opens, and again whenever its stream's
// parameter sets announce another picture, it asks for the worst case those parameter sets
// allow; the charge is held until the decoder and its last picture are freed. A charge that
// does not fit the process's total, or the share of one sender address, is refused with a
// log line and the holder goes on without it (the other senders are untouched). Before
// refusing, holders that asked to be revocable and have shown no picture for a while give
// their charge up (down to a floor they keep, the picture still shown): they find the
// charge revoked and free their decoder.
//
// Thread-safe: every call may come from any thread. One process-wide state, kept in this
// shared library, which the program and the Miracast library both link.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "SpsShape.h"

namespace pictures {

// The largest picture side the display draws, as coded: no decoder of any road allocates,
// and nothing is made at, a picture with a longer side.
constexpr int64_t kMaxSide = 3840;

// What every holder together may keep, and what the holders of one sender address may.
constexpr uint64_t kTotalBytes = uint64_t{1} << 30;
constexpr uint64_t kAddressBytes = uint64_t{384} << 20;
// A revocable holder that has shown no picture for this long gives its charge up to a
// newcomer that would otherwise be refused.
constexpr uint32_t kIdleMs = 5000;
// The most macroblocks of reference and reordered pictures any level lets a decoder keep
// (level 6.2's MaxDpbMbs): parameter sets asking more are refused whatever level they claim.
constexpr int64_t kMaxDpbMacroblocks = 696320;
// H.264 keeps at most 16 reference frames, and FFmpeg's decoder delays at most 16 for
// reordering.
constexpr int64_t kMaxRefFrames = 16;
constexpr int64_t kMaxReorderFrames = 16;
// Pictures beyond the references and reordered ones: the one being decoded, the one handed
// out and the one the display still draws.
constexpr int64_t kPicturesInFlight = 3;
// Reordered pictures assumed when the parameter sets do not say (most streams without a
// bitstream restriction reorder one or two pictures); a decoder that needs more grows its
// charge as it allocates them, when the budget has room.
constexpr int64_t kAssumedReorderFrames = 2;

// A decoded picture's shape.
struct PictureShape {
  int64_t width = 0, height = 0;  // coded, as the decoder allocates
  int32_t chromaFormat = 1;       // 0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4
  int32_t bitDepth = 8;
  bool operator==(const PictureShape&) const = default;
};

// Bytes of one decoded picture of this shape: its planes as FFmpeg pads them and the
// decoder's motion tables kept with each picture.
uint64_t PictureBytes(const PictureShape& shape);
// Of those, the decoder's per-picture tables.
uint64_t PictureTablesBytes(int64_t width, int64_t height);
// Bytes of a four-byte-a-pixel image (textures, converted frames).
uint64_t BgraBytes(int64_t width, int64_t height);

// What a decoder of a stream may hold, by its parameter sets.
struct DecoderNeed {
  bool allowed = false;    // false: no decoder is set up for these parameter sets
  std::string refusal;     // why, for the log
  PictureShape shape;
  int64_t refFrames = 0;
  int64_t pictures = 0;    // references, reordered and in flight
  uint64_t bytes = 0;      // pictures at PictureBytes, and the decoder's own tables
};
// refFrames and reorderFrames as the parameter sets give them (reorderFrames -1: not said).
DecoderNeed NeedOf(const PictureShape& shape, int64_t refFrames, int64_t reorderFrames);
DecoderNeed NeedOf(const SpsShape& sps);
// The parameter sets a decoder would be opened with (an avcC record or Annex-B data;
// empty: none yet, nothing to charge until the stream brings them).
DecoderNeed NeedOfConfiguration(const uint8_t* bytes, size_t length);

// A holder's charge. Movable, not copyable; destroying it gives its bytes back.
class Charge {
 public:
  Charge() = default;
  // `address`: the sender's address (the share it counts in); `what`: for the log lines.
  Charge(std::string address, std::string what, bool revocable = false);
  ~Charge();
  Charge(Charge&&) noexcept;
  Charge& operator=(Charge&&) noexcept;
  Charge(const Charge&) = delete;
  Charge& operator=(const Charge&) = delete;

  // Holds `bytes` in all, more or less than now. More that does not fit, even once idle
  // holders gave theirs up, is refused with a log line naming `why`: what was held stays.
  bool Set(uint64_t bytes, const std::string& why = "");
  // Holds `bytes` more; as Set.
  bool Grow(uint64_t bytes, const std::string& why = "");
  void Release() { Set(0); }
  uint64_t Held() const;
  const std::string& Address() const;
  // The holder showed a picture: not idle.
  void Shown();
  // What a revocation leaves the holder (the picture it still shows).
  void SetFloor(uint64_t bytes);
  // True once the budget took this idle holder's charge for a newcomer (it now holds its
  // floor): the holder frees its decoder and asks again when its stream goes on. Set
  // clears it.
  bool Revoked() const;
  explicit operator bool() const { return static_cast<bool>(holder_); }

  struct Holder;

 private:
  std::shared_ptr<Holder> holder_;
};

// Writes a line where the budget's lines go.
void Log(const std::string& line);
// Where the budget's lines go (default: the process's standard output, as the receiving
// stack's lines).
void SetLogSink(std::function<void(const std::string&)> sink);

// The share of a Miracast transmitter: its hardware address, spelt one way (lower case,
// ":" between the bytes). It is the one identity the receiver service knows a device by;
// the stream's source address is no better (the simulated service's transmitters all send
// from this machine's loopback address, and would share one share). Transmitters that
// gave none share one.
std::string HardwareAddressShare(const std::string& mac);

// What is held now, in all and by one address.
uint64_t HeldBytes();
uint64_t HeldBytesOf(const std::string& address);

}  // namespace pictures
