// What FFmpeg's decoder for a stream's information holds while avformat_find_stream_info
// reads the stream: FFmpeg opens it, decodes the stream's first pictures with it and frees
// it, all inside that call, so nothing of ours sits between it and what it allocates. It
// is charged in the picture budget for what the parameter sets given ahead (a configuration
// of the stream's announcement) let it keep, and again, from the input's interrupt
// callback, for every picture the input's parsers find announced in the stream itself.
// Used by one reading thread (the interrupt callback runs on it too).
#pragma once

#include <cstdint>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

#include "common/pictures/PictureBudget.h"

namespace pictures {

// What an input's parsers have seen: the longest unit one is gathering, in bytes, and the
// largest picture the parameter sets in the stream announce, as coded, with its format.
struct ParsedStreams {
  int64_t longestUnit = 0;
  int64_t width = 0, height = 0;
  int format = -1;
  bool AboveSide() const { return width > kMaxSide || height > kMaxSide; }
};
ParsedStreams ParsersOf(const AVFormatContext* input);

class StreamInfoPictures {
 public:
  // Begins a read by the holders of `address`; nothing is held yet.
  void Begin(const std::string& address);
  // Charges what the parameter sets of the stream's configuration (none: nothing) let the
  // decoder keep. False, with the reason, when no level allows them or they do not fit.
  bool ChargeAnnounced(const AVCodecParameters* video, std::string* refused);
  // Charges a picture the parsers found announced in the stream (a new one only) for the
  // most references any level allows at its size: the decoder allocates it as soon as it
  // reads those parameter sets, before anything says how many it keeps. False when that
  // does not fit.
  bool ChargeParsed(const ParsedStreams& parsed);
  // The read ended and its decoder is freed.
  void End() { charge_ = Charge(); }

 private:
  Charge charge_;
  int64_t width_ = 0, height_ = 0;  // the picture charged for
};

// avformat_find_stream_info with every stream's decoder held to the side bound.
int FindStreamInfoWithinSide(AVFormatContext* input);

}  // namespace pictures
