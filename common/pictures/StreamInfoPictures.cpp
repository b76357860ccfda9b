// The stream-information decoder's pictures (see StreamInfoPictures.h).
#include "common/pictures/StreamInfoPictures.h"

#include <algorithm>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixdesc.h>
}

#include "common/pictures/SpsShape.h"

namespace pictures {

// Folds every stream that has a parser into one result. The unit length, width and height are
// maxima over those streams, but the format comes from the last stream whose format is
// non-negative, which need not be the stream with the largest picture. With no parsers, the result
// stays zero with format -1.
ParsedStreams ParsersOf(const AVFormatContext* input) {
  ParsedStreams parsed;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVCodecParserContext* parser = av_stream_get_parser(input->streams[i]);
    if (!parser) continue;
    // Counted from where the parser's next unit began to what it has taken since.
    parsed.longestUnit = std::max(parsed.longestUnit, parser->cur_offset - parser->next_frame_offset);
    // Coded sizes can exceed display sizes (1080 lines are coded as 1088), so the larger of the
    // two is kept.
    parsed.width = std::max({parsed.width, int64_t{parser->width}, int64_t{parser->coded_width}});
    parsed.height = std::max({parsed.height, int64_t{parser->height}, int64_t{parser->coded_height}});
    if (parser->format >= 0) parsed.format = parser->format;
  }
  return parsed;
}

// The size is cleared so that the first parsed picture of this read is always charged.
void StreamInfoPictures::Begin(const std::string& address) {
  charge_ = Charge(address, "stream-information decoder");
  width_ = height_ = 0;
}

bool StreamInfoPictures::ChargeAnnounced(const AVCodecParameters* video, std::string* refused) {
  // With no configuration, or parameter sets that cannot be read, nothing is charged and the read
  // goes on; the parsed path charges it later.
  if (!video || !video->extradata || video->extradata_size <= 0) return true;
  SpsShape sps;
  if (!ReadSpsShape(video->extradata, static_cast<size_t>(video->extradata_size), &sps)) return true;
  const DecoderNeed need = NeedOf(sps);
  if (!need.allowed) {
    *refused = need.refusal;
    return false;
  }
  if (!charge_.Set(need.bytes, "as announced")) {
    *refused = "no room in the picture budget";
    return false;
  }
  // Remembered so that ChargeParsed does not charge the same size a second time.
  width_ = std::max(sps.codedWidth, sps.width);
  height_ = std::max(sps.codedHeight, sps.height);
  return true;
}

bool StreamInfoPictures::ChargeParsed(const ParsedStreams& parsed) {
  if (parsed.width <= 0 || parsed.height <= 0 || (parsed.width == width_ && parsed.height == height_)) return true;
  // Unless the pixel format says otherwise, 4:2:0 at 8 bits is assumed.
  PictureShape shape{parsed.width, parsed.height, 1, 8};
  if (const AVPixFmtDescriptor* d =
          parsed.format >= 0 ? av_pix_fmt_desc_get(static_cast<AVPixelFormat>(parsed.format)) : nullptr) {
    // Vertical subsampling or fewer than three components gives 1, horizontal subsampling only
    // gives 2, and none gives 3.
    shape.chromaFormat = d->nb_components < 3 ? 1 : d->log2_chroma_h ? 1 : d->log2_chroma_w ? 2 : 3;
    shape.bitDepth = d->comp[0].depth;
  }
  // Counted in 16x16 blocks, rounded up: 1920x1080 gives 120*68 = 8160, and the references are
  // whatever the block limit allows at that count, capped at kMaxRefFrames.
  const int64_t macroblocks = ((parsed.width + 15) / 16) * ((parsed.height + 15) / 16);
  const int64_t refs = std::min(kMaxRefFrames, kMaxDpbMacroblocks / std::max<int64_t>(macroblocks, 1));
  const DecoderNeed need = NeedOf(shape, refs, 0);
  width_ = parsed.width;
  height_ = parsed.height;
  // When no level allows the shape, Set is not reached and the earlier charge stays as it was.
  return need.allowed && charge_.Set(need.bytes, std::to_string(parsed.width) + "x" + std::to_string(parsed.height));
}

int FindStreamInfoWithinSide(AVFormatContext* input) {
  // One dictionary per stream, as avformat_find_stream_info takes them indexed by stream; with no
  // streams, null is passed instead of an empty array.
  std::vector<AVDictionary*> options(input->nb_streams, nullptr);
  for (AVDictionary*& o : options) av_dict_set_int(&o, "max_pixels", kMaxSide * kMaxSide, 0);
  const int error = avformat_find_stream_info(input, options.empty() ? nullptr : options.data());
  for (AVDictionary*& o : options) av_dict_free(&o);
  return error;
}

}  // namespace pictures
