// The process's picture budget (see PictureBudget.h).
#include "PictureBudget.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <vector>

#include "PictureBudget_testing.h"

namespace pictures {
namespace {

// FFmpeg's motion vectors, reference indices, macroblock types and quantisers kept with
// each picture: 141 bytes a macroblock for H.264, rounded up.
constexpr uint64_t kTablesPerMacroblock = 144;
// What a decoder keeps once beside its pictures (prediction modes, counts, slice and error
// concealment tables), per macroblock.
constexpr uint64_t kDecoderPerMacroblock = 256;

uint64_t Now() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

int64_t AlignUp(int64_t v, int64_t a) { return (v + a - 1) / a * a; }

}  // namespace

struct Charge::Holder {
  std::string address, what;
  bool revocable = false;
  uint64_t held = 0;      // budget lock
  uint64_t floor = 0;     // budget lock
  bool revoked = false;   // budget lock
  uint64_t lastShown = 0; // budget lock
  uint32_t refusals = 0;  // budget lock
};

namespace {

struct Budget {
  std::mutex lock;
  uint64_t total = kTotalBytes;
  uint64_t perAddress = kAddressBytes;
  uint32_t idleMs = kIdleMs;
  uint64_t held = 0;
  std::vector<Charge::Holder*> holders;
  std::function<void(const std::string&)> sink;
};

Budget& State() {
  // Never destroyed: holders in static objects and threads still ending may use it at exit.
  static Budget* budget = new Budget;
  return *budget;
}

void Log(Budget& b, const std::string& line) {
  // Called with the lock held: the sink is a plain line writer.
  if (b.sink) {
    b.sink(line);
    return;
  }
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

uint64_t HeldByAddress(const Budget& b, const std::string& address) {
  uint64_t sum = 0;
  for (const Charge::Holder* h : b.holders)
    if (h->address == address) sum += h->held;
  return sum;
}

std::string Mib(uint64_t bytes) { return std::to_string((bytes + (1 << 19)) >> 20) + " MiB"; }

// Gives `extra` bytes to H when they fit, first taking the charges of idle revocable holders
// when that makes them fit. Budget lock held.
bool Fit(Budget& b, Charge::Holder* h, uint64_t extra, const std::string& why) {
  const uint64_t ofAddress = HeldByAddress(b, h->address);
  auto overTotal = [&] { return b.held + extra > b.total ? b.held + extra - b.total : 0; };
  auto overAddress = [&] { return ofAddress + extra > b.perAddress ? ofAddress + extra - b.perAddress : 0; };
  if (!overTotal() && !overAddress()) {
    b.held += extra;
    h->held += extra;
    return true;
  }
  // Idle holders, longest idle first: would giving theirs up make room?
  const uint64_t now = Now();
  std::vector<Charge::Holder*> idle;
  for (Charge::Holder* o : b.holders)
    if (o != h && o->revocable && !o->revoked && o->held > o->floor && now - o->lastShown >= b.idleMs) idle.push_back(o);
  std::sort(idle.begin(), idle.end(), [](const Charge::Holder* x, const Charge::Holder* y) {
    return x->lastShown < y->lastShown;
  });
  uint64_t needTotal = overTotal(), needAddress = overAddress();
  std::vector<Charge::Holder*> taken;
  for (Charge::Holder* o : idle) {
    if (needTotal == 0 && needAddress == 0) break;
    const bool sameAddress = o->address == h->address;
    // A holder of another address frees nothing of this address's share.
    if (needTotal == 0 && !sameAddress) continue;
    const uint64_t gives = o->held - o->floor;
    needTotal -= std::min(needTotal, gives);
    if (sameAddress) needAddress -= std::min(needAddress, gives);
    taken.push_back(o);
  }
  if (needTotal || needAddress) {
    // A stream that asks again at every slice is written down a few times, then counted.
    const uint32_t n = ++h->refusals;
    if (n > 3 && n % 1000 != 0) return false;
    Log(b, (n > 3 ? "(" + std::to_string(n) + " times) " : std::string()) + "pictures: " + h->what + " of " + h->address + " refused" + (why.empty() ? "" : " (" + why + ")") + ": " +
               Mib(extra) + " more do not fit (" + Mib(b.held) + " of " + Mib(b.total) + " held, " + Mib(ofAddress) +
               " of this address's " + Mib(b.perAddress) + ")");
    return false;
  }
  for (Charge::Holder* o : taken) {
    const uint64_t gives = o->held - o->floor;
    b.held -= gives;
    o->held = o->floor;
    o->revoked = true;
    Log(b, "pictures: " + o->what + " of " + o->address + " showed nothing for " +
               std::to_string((now - o->lastShown) / 1000) + " s and gives " + Mib(gives) + " up to " + h->what +
               " of " + h->address);
  }
  b.held += extra;
  h->held += extra;
  return true;
}

}  // namespace

uint64_t PictureBytes(const PictureShape& s) {
  if (s.width <= 0 || s.height <= 0) return 0;
  // FFmpeg pads each plane's width to its stride alignment and adds rows for edge
  // emulation and interlacing; 64 columns and 32 rows more cover both.
  const uint64_t samples = static_cast<uint64_t>(AlignUp(s.width, 16) + 64) * static_cast<uint64_t>(AlignUp(s.height, 32) + 32);
  const uint64_t sampleBytes = s.bitDepth > 8 ? 2 : 1;
  uint64_t planes;  // in quarters of the luma plane; a monochrome picture is decoded with
                    // grey chroma planes of 4:2:0
  switch (s.chromaFormat) {
    case 2: planes = 8; break;
    case 3: planes = 12; break;
    default: planes = 6; break;
  }
  return samples * sampleBytes * planes / 4 + PictureTablesBytes(s.width, s.height);
}

uint64_t PictureTablesBytes(int64_t width, int64_t height) {
  if (width <= 0 || height <= 0) return 0;
  return static_cast<uint64_t>((AlignUp(width, 16) / 16) * (AlignUp(height, 16) / 16)) * kTablesPerMacroblock;
}

uint64_t BgraBytes(int64_t width, int64_t height) {
  if (width <= 0 || height <= 0) return 0;
  return static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 4;
}

DecoderNeed NeedOf(const PictureShape& shape, int64_t refFrames, int64_t reorderFrames) {
  DecoderNeed need;
  need.shape = shape;
  if (shape.width <= 0 || shape.height <= 0) {
    need.allowed = true;  // no picture yet
    return need;
  }
  const int64_t macroblocks = (AlignUp(shape.width, 16) / 16) * (AlignUp(shape.height, 16) / 16);
  const int64_t refs = std::max<int64_t>(refFrames, 0);
  const int64_t given = std::max<int64_t>(reorderFrames, 0);
  if (refs > kMaxRefFrames || given > kMaxReorderFrames) {
    need.refusal = std::to_string(refs) + " reference and " + std::to_string(given) + " reordered pictures";
    return need;
  }
  // What the parameter sets ask, counted in 64 bits: sizes come from the network.
  if ((refs + given) * macroblocks > kMaxDpbMacroblocks) {
    need.refusal = std::to_string(refs + given) + " stored pictures of " + std::to_string(shape.width) + "x" +
                   std::to_string(shape.height) + " (more than any level allows)";
    return need;
  }
  const int64_t reorder = reorderFrames < 0 ? kAssumedReorderFrames : reorderFrames;
  need.allowed = true;
  need.refFrames = refs;
  need.pictures = refs + reorder + kPicturesInFlight;
  need.bytes = static_cast<uint64_t>(need.pictures) * PictureBytes(shape) +
               static_cast<uint64_t>(macroblocks) * kDecoderPerMacroblock;
  return need;
}

DecoderNeed NeedOf(const SpsShape& sps) {
  PictureShape shape{sps.codedWidth, sps.codedHeight, sps.chromaFormat, sps.bitDepth};
  // A decoder buffering more than it keeps as references reorders the rest.
  int64_t reorder = sps.reorderFrames;
  // Unsaid, the decoder derives a reordering delay from the level only for a stream that
  // keeps references: one of key pictures alone is shown as it is decoded (should it
  // reorder after all, the buffers it takes grow its charge).
  if (reorder < 0 && sps.refFrames == 0) reorder = 0;
  if (reorder >= 0 && sps.decFrameBuffering > sps.refFrames + reorder) reorder = sps.decFrameBuffering - sps.refFrames;
  return NeedOf(shape, sps.refFrames, reorder);
}

DecoderNeed NeedOfConfiguration(const uint8_t* bytes, size_t length) {
  SpsShape sps;
  if (!bytes || length == 0 || !ReadSpsShape(bytes, length, &sps)) {
    DecoderNeed none;
    none.allowed = true;
    return none;
  }
  return NeedOf(sps);
}

Charge::Charge(std::string address, std::string what, bool revocable) : holder_(std::make_shared<Holder>()) {
  holder_->address = std::move(address);
  holder_->what = std::move(what);
  holder_->revocable = revocable;
  holder_->lastShown = Now();
  Budget& b = State();
  std::lock_guard<std::mutex> hold(b.lock);
  b.holders.push_back(holder_.get());
}

Charge::~Charge() {
  if (!holder_) return;
  Budget& b = State();
  std::lock_guard<std::mutex> hold(b.lock);
  b.held -= holder_->held;
  b.holders.erase(std::remove(b.holders.begin(), b.holders.end(), holder_.get()), b.holders.end());
}

Charge::Charge(Charge&& other) noexcept : holder_(std::move(other.holder_)) {}

Charge& Charge::operator=(Charge&& other) noexcept {
  if (this != &other) {
    Charge gone(std::move(*this));
    holder_ = std::move(other.holder_);
  }
  return *this;
}

bool Charge::Set(uint64_t bytes, const std::string& why) {
  if (!holder_) return bytes == 0;
  Budget& b = State();
  std::lock_guard<std::mutex> hold(b.lock);
  Holder* h = holder_.get();
  h->revoked = false;
  h->lastShown = Now();  // a holder asking anew has not been idle
  if (bytes <= h->held) {
    b.held -= h->held - bytes;
    h->held = bytes;
    return true;
  }
  return Fit(b, h, bytes - h->held, why);
}

bool Charge::Grow(uint64_t bytes, const std::string& why) {
  if (!holder_) return bytes == 0;
  if (bytes == 0) return true;
  Budget& b = State();
  std::lock_guard<std::mutex> hold(b.lock);
  return Fit(b, holder_.get(), bytes, why);
}

const std::string& Charge::Address() const {
  static const std::string none;
  return holder_ ? holder_->address : none;
}

uint64_t Charge::Held() const {
  if (!holder_) return 0;
  Budget& b = State();
  std::lock_guard<std::mutex> hold(b.lock);
  return holder_->held;
}

void Charge::Shown() {
  if (!holder_) return;
  Budget& b = State();
  std::lock_guard<std::mutex> hold(b.lock);
  holder_->lastShown = Now();
}

void Charge::SetFloor(uint64_t bytes) {
  if (!holder_) return;
  Budget& b = State();
  std::lock_guard<std::mutex> hold(b.lock);
  holder_->floor = bytes;
}

bool Charge::Revoked() const {
  if (!holder_) return false;
  Budget& b = State();
  std::lock_guard<std::mutex> hold(b.lock);
  return holder_->revoked;
}

void Log(const std::string& line) {
  Budget& b = State();
  std::lock_guard<std::mutex> hold(b.lock);
  Log(b, line);
}

void SetLogSink(std::function<void(const std::string&)> sink) {
  Budget& b = State();
  std::lock_guard<std::mutex> hold(b.lock);
  b.sink = std::move(sink);
}

std::string HardwareAddressShare(const std::string& mac) {
  std::string share;
  for (char c : mac) share += c == '-' ? ':' : (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  return share.empty() ? "a transmitter without hardware address" : share;
}

uint64_t HeldBytes() {
  Budget& b = State();
  std::lock_guard<std::mutex> hold(b.lock);
  return b.held;
}

uint64_t HeldBytesOf(const std::string& address) {
  Budget& b = State();
  std::lock_guard<std::mutex> hold(b.lock);
  return HeldByAddress(b, address);
}

namespace testing {

void SetLimits(uint64_t totalBytes, uint64_t addressBytes, uint32_t idleMs) {
  Budget& b = State();
  std::lock_guard<std::mutex> hold(b.lock);
  b.total = totalBytes;
  b.perAddress = addressBytes;
  b.idleMs = idleMs;
}

void RestoreLimits() { SetLimits(kTotalBytes, kAddressBytes, kIdleMs); }

}  // namespace testing
}  // namespace pictures
