// What one H.264 decoder's pictures hold of the process's picture budget.
//
// Charged before the decoder opens for what its configuration's parameter sets allow, and
// again in the decoder's format callback whenever the stream's own parameter sets announce
// another picture (before FFmpeg allocates anything for it). FFmpeg may keep more pictures
// than the parameter sets promise (it grows its reordering to what the stream does): the
// software decoder's buffers are counted as FFmpeg takes them, and a decoder that needs
// more than it was charged grows its charge, or gets no buffer when the budget has no room.
//
// Shared: the channel holds it beside the decoder context, and every picture the decoder
// gives out holds it too, so a picture the display still draws after its decoder was
// freed is still counted. Once the decoder is freed the charge drops to those pictures.
// Called on the decoder's own thread, except a picture's release (any thread).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "common/pictures/PictureBudget.h"

class DecoderPictures : public std::enable_shared_from_this<DecoderPictures> {
 public:
  // `revocable`: its charge may be taken for a newcomer once it has shown nothing for a
  // while (see Revoked); its owner then frees the decoder.
  explicit DecoderPictures(const std::string& address, bool revocable = true);

  // Charges what a decoder opened with this configuration may hold. False (logged) when
  // the parameter sets ask more than any level allows or the budget has no room.
  bool ChargeConfiguration(const uint8_t* config, size_t length);
  // Hooks the context to the budget: its format callback charges (see ChargeFormat), and a
  // software decoder's pictures are counted as FFmpeg takes them. Before the context opens.
  void Attach(AVCodecContext* context, bool software);
  // Remembers the newest SPS of a packet about to be decoded: the format callback it
  // brings charges by its references and reordering.
  void NoteStream(const uint8_t* data, size_t length);
  // The format callback's charge for the picture the decoder is about to allocate. False
  // (logged): the format is refused, and the decoder allocates nothing for it.
  static bool ChargeFormat(AVCodecContext* context, const AVPixelFormat* formats);
  // For a format callback too: false (logged) when the picture about to be set up has a
  // side above kMaxSide, as coded.
  static bool WithinSide(AVCodecContext* context);
  // A picture came out.
  void Shown() { charge_.Shown(); }
  // The budget took this idle decoder's charge for a newcomer: the decoder is to be freed.
  bool Revoked() const { return charge_.Revoked(); }
  // The decoder context was freed: the charge drops to its pictures still in use.
  void Closed();
  uint64_t Held() const { return charge_.Held(); }

 private:
  static int GetBuffer(AVCodecContext* context, AVFrame* frame, int flags);
  static void PictureReleased(void* opaque, uint8_t* data);
  bool Charge(const pictures::DecoderNeed& need);

  pictures::Charge charge_;
  pictures::PictureShape shape_;  // what the charge was made for (decoding thread)
  int64_t refFrames_ = -1;
  pictures::SpsShape streamSps_;  // the newest SPS the stream brought (decoding thread)
  bool hasStreamSps_ = false;
  std::atomic<uint64_t> live_{0};  // bytes of the pictures FFmpeg took and still uses
  std::atomic<bool> closed_{false};
  std::atomic<uint32_t> refusals_{0};
};

// Frees a decoder (its owning handle) and then drops its charge to its pictures still in use.
template <typename ContextHandle>
void FreeDecoder(ContextHandle& context, std::shared_ptr<DecoderPictures>& pictures) {
  context.reset();
  if (pictures) pictures->Closed();
  pictures.reset();
}
