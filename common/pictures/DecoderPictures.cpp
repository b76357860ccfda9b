// A decoder's pictures in the process's picture budget (see DecoderPictures.h).
#include "common/pictures/DecoderPictures.h"

#include <algorithm>
#include <mutex>
#include <new>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "common/pictures/AnnexB.h"

namespace {

// A picture FFmpeg took from its pool: the wrapper the frame carries in its place, which
// counts the picture until its last reference goes.
struct PictureRef {
  std::shared_ptr<DecoderPictures> owner;
  AVBufferRef* original;
  uint64_t bytes;
};

std::mutex closedLock;  // a closed decoder's charge follows its released pictures one at a time

pictures::PictureShape ShapeOf(const AVCodecContext* c, AVPixelFormat format) {
  pictures::PictureShape shape;
  shape.width = std::max(c->width, c->coded_width);
  shape.height = std::max(c->height, c->coded_height);
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
  if (!d) return shape;
  if (d->nb_components < 3)
    shape.chromaFormat = 0;
  else if (d->log2_chroma_w == 1 && d->log2_chroma_h == 1)
    shape.chromaFormat = 1;
  else if (d->log2_chroma_w == 1)
    shape.chromaFormat = 2;
  else
    shape.chromaFormat = 3;
  shape.bitDepth = d->comp[0].depth;
  return shape;
}

}  // namespace

DecoderPictures::DecoderPictures(const std::string& address, bool revocable) : charge_(address, "decoder", revocable) {}

bool DecoderPictures::Charge(const pictures::DecoderNeed& need) {
  if (!need.allowed) {
    if (refusals_++ < 3) pictures::Log("pictures: decoder of " + charge_.Address() + " refused: " + need.refusal);
    return false;
  }
  // FFmpeg keeps the buffers its pictures took in a pool for as long as their shape holds,
  // in use or not: parameter sets for pictures of the same shape never lower the charge.
  const uint64_t bytes = need.shape == shape_ ? std::max(need.bytes, charge_.Held()) : need.bytes;
  if (!charge_.Set(bytes, std::to_string(need.shape.width) + "x" + std::to_string(need.shape.height)))
    return false;
  shape_ = need.shape;
  refFrames_ = need.refFrames;
  // What the budget leaves it when it is idle: the picture it still shows.
  charge_.SetFloor(pictures::PictureBytes(need.shape));
  return true;
}

bool DecoderPictures::ChargeConfiguration(const uint8_t* config, size_t length) {
  return Charge(pictures::NeedOfConfiguration(config, length));
}

void DecoderPictures::Attach(AVCodecContext* context, bool software) {
  context->opaque = this;
  if (software) context->get_buffer2 = GetBuffer;
}

void DecoderPictures::NoteStream(const uint8_t* data, size_t length) {
  ForEachAnnexBUnit(data, length, [&](const uint8_t* nal, size_t n) {
    const uint8_t type = nal[0] & 31;
    if (type == 1 || type == 5) return false;  // parameter sets come before the slices
    pictures::SpsShape sps;
    if (type == 7 && pictures::ReadSpsUnit(nal, n, &sps)) {
      streamSps_ = sps;
      hasStreamSps_ = true;
    }
    return true;
  });
}

bool DecoderPictures::ChargeFormat(AVCodecContext* context, const AVPixelFormat* formats) {
  auto* self = static_cast<DecoderPictures*>(context->opaque);
  if (!self) return true;
  // The format the pictures are decoded into in memory: the last that is no device's.
  AVPixelFormat software = AV_PIX_FMT_YUV420P;
  for (const AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; ++f) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(*f);
    if (d && !(d->flags & AV_PIX_FMT_FLAG_HWACCEL)) software = *f;
  }
  const pictures::PictureShape shape = ShapeOf(context, software);
  const int64_t refs = context->refs;
  if (shape == self->shape_ && refs <= self->refFrames_) return true;  // charged at open
  const pictures::SpsShape& sps = self->streamSps_;
  // The stream's own SPS tells the reordering too, when it is the one being set up: the
  // newest of its packet may be another, which no slice uses.
  if (self->hasStreamSps_ && sps.codedWidth == shape.width && sps.codedHeight == shape.height &&
      sps.refFrames == refs) {
    pictures::DecoderNeed need = pictures::NeedOf(sps);
    if (need.allowed && !(need.shape == shape)) need = pictures::NeedOf(shape, refs, sps.reorderFrames);
    return self->Charge(need);
  }
  return self->Charge(pictures::NeedOf(shape, refs, -1));
}

bool DecoderPictures::WithinSide(AVCodecContext* context) {
  const int64_t w = std::max(context->width, context->coded_width), h = std::max(context->height, context->coded_height);
  if (w <= pictures::kMaxSide && h <= pictures::kMaxSide) return true;
  auto* self = static_cast<DecoderPictures*>(context->opaque);
  if (self && self->refusals_++ < 3)
    pictures::Log("pictures: decoder of " + self->charge_.Address() + " refused a " + std::to_string(w) + "x" +
                  std::to_string(h) + " picture (sides up to " + std::to_string(pictures::kMaxSide) + ")");
  return false;
}

int DecoderPictures::GetBuffer(AVCodecContext* context, AVFrame* frame, int flags) {
  auto* self = static_cast<DecoderPictures*>(context->opaque);
  const int result = avcodec_default_get_buffer2(context, frame, flags);
  if (result < 0 || !self) return result;
  uint64_t bytes = 0;
  for (AVBufferRef* b : frame->buf)
    if (b) bytes += b->size;
  // The motion tables FFmpeg keeps with each picture come from pools of their own.
  bytes += pictures::PictureTablesBytes(frame->width, frame->height);
  const uint64_t live = self->live_ += bytes;
  const uint64_t held = self->charge_.Held();
  if (live > held && !self->charge_.Grow(live - held, "one more picture")) {
    self->live_ -= bytes;
    av_frame_unref(frame);
    return AVERROR(ENOMEM);
  }
  auto* ref = new (std::nothrow) PictureRef{self->shared_from_this(), frame->buf[0], bytes};
  AVBufferRef* wrapper = ref ? av_buffer_create(frame->buf[0]->data, frame->buf[0]->size, PictureReleased, ref, 0) : nullptr;
  if (!wrapper) {
    delete ref;
    self->live_ -= bytes;
    av_frame_unref(frame);
    return AVERROR(ENOMEM);
  }
  frame->buf[0] = wrapper;
  return 0;
}

void DecoderPictures::PictureReleased(void* opaque, uint8_t*) {
  auto* ref = static_cast<PictureRef*>(opaque);
  av_buffer_unref(&ref->original);
  DecoderPictures* self = ref->owner.get();
  self->live_ -= ref->bytes;
  if (self->closed_) {
    std::lock_guard<std::mutex> hold(closedLock);
    self->charge_.Set(self->live_);
  }
  delete ref;  // may drop the last reference to the decoder's account
}

void DecoderPictures::Closed() {
  closed_ = true;
  std::lock_guard<std::mutex> hold(closedLock);
  charge_.Set(live_);
}
