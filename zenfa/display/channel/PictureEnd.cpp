// Ending a picture whose last slice never comes (see PictureEnd.h).
#include "zenfa/display/channel/PictureEnd.h"

#include <cstring>

#include "common/pictures/AnnexB.h"
#include "zenfa/display/device/DebugLog.h"
#include "zenfa/ffmpeg/FfmpegHandles.h"

namespace {

// An access-unit delimiter (any primary picture type): begins an access unit and carries
// no slice.
constexpr uint8_t kAccessUnitDelimiter[] = {0, 0, 0, 1, 9, 0xF0};

// Hands the decoder one packet without the chunks flag. FFmpeg reads the flag at every
// packet: without it a packet is taken as a whole access unit, so it begins by dropping
// the picture left open (which stays a reference for the pictures after it, its missing
// rows as they were) and, holding no slice, gives nothing. The next slice then starts a
// picture of its own.
void EndOpenPicture(AVCodecContext* decoder) {
  AVPacketPtr end(av_packet_alloc());
  if (!end || av_new_packet(end.get(), sizeof kAccessUnitDelimiter) < 0) return;
  std::memcpy(end->data, kAccessUnitDelimiter, sizeof kAccessUnitDelimiter);
  decoder->flags2 &= ~AV_CODEC_FLAG2_CHUNKS;
  avcodec_send_packet(decoder, end.get());  // "no frame": there is nothing to receive
  decoder->flags2 |= AV_CODEC_FLAG2_CHUNKS;
  DebugLog("picture left unfinished by a lost slice ended");
}

}  // namespace

void PictureEnds::BeforeSend(AVCodecContext* decoder, const uint8_t* data, size_t size) {
  packetHasSlice_ = false;
  if (!(decoder->flags2 & AV_CODEC_FLAG2_CHUNKS)) return;
  // A packet may hold one NAL unit, several slices, or a whole access unit led by a
  // delimiter (as FFmpeg's RTSP reader hands them over): its first slice is looked for in
  // every case, past a delimiter too, so that a packet of slices is known as one whatever
  // the packing.
  bool beginsAccessUnit = false;
  ForEachAnnexBUnit(data, size, [&](const uint8_t* nal, size_t n) {
    const uint8_t type = nal[0] & 31;
    if (type == 9) beginsAccessUnit = true;
    if (type != 1 && type != 5) return true;
    packetHasSlice_ = true;
    // first_mb_in_slice is the header's first field, an Exp-Golomb code: 0 is the single
    // bit 1. No emulation-prevention byte can come before it.
    beginsAccessUnit = beginsAccessUnit || (n > 1 && (nal[1] & 0x80));
    return false;
  });
  if (beginsAccessUnit && slicesWithoutFrame_) {
    EndOpenPicture(decoder);
    slicesWithoutFrame_ = false;
  }
}

void PictureEnds::AfterSend(bool framesCameOut) {
  if (framesCameOut)
    slicesWithoutFrame_ = false;
  else if (packetHasSlice_)
    slicesWithoutFrame_ = true;
}
