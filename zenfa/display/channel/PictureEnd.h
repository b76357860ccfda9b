// Ending a picture whose last slice never comes, for a decoder that joins the slices of
// packets ending inside pictures (FFmpeg's chunks flag).
//
// Such a decoder gives a picture out only once its last slice is decoded. When that slice
// is lost at the source or cut by the queue's overflow, the picture stays open, and FFmpeg
// refuses the slices after it as belonging to it ("Frame num change"), key frames
// included, until frame numbers happen to meet again: the tile would freeze, often until
// the stream ends. So when an access unit begins (an
// access-unit delimiter, or a slice with first_mb_in_slice 0) while the slices sent since
// the last frame made none, the open picture is ended first.
#pragma once

#include <cstddef>
#include <cstdint>

struct AVCodecContext;

// The decoder thread's watch over the pictures of one decoder; used on that thread alone.
// Does nothing for a decoder opened without the chunks flag.
class PictureEnds {
 public:
  // Before a packet of Annex-B data goes to the decoder: ends the open picture when the
  // packet begins an access unit.
  void BeforeSend(AVCodecContext* decoder, const uint8_t* data, size_t size);
  // After that packet was sent and what it made was received.
  void AfterSend(bool framesCameOut);

 private:
  bool packetHasSlice_ = false;
  bool slicesWithoutFrame_ = false;  // slices went in since the last frame came out
};
