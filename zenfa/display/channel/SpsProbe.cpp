// ParseSpsSize and SpsAboveBound: the picture size from the first H.264 sequence parameter
// set of an avcC record or of Annex-B data, as the picture budget's reader gives it.
#include <cstdint>

#include "common/pictures/SpsShape.h"
#include "zenfa/display/channel/MediaChannel.h"

namespace {

constexpr int64_t kMaxSide = 16384;

}  // namespace

bool ParseSpsSize(const uint8_t* data, uint32_t length, int* width, int* height) {
  pictures::SpsShape s;
  if (!pictures::ReadSpsShape(data, length, &s)) return false;
  if (s.width <= 0 || s.height < 1 || s.width > kMaxSide || s.height > kMaxSide) return false;
  *width = static_cast<int>(s.width);
  *height = static_cast<int>(s.height);
  return true;
}

bool SpsAboveBound(const uint8_t* data, uint32_t length, int64_t* width, int64_t* height) {
  pictures::SpsShape s;
  if (!pictures::ReadSpsShape(data, length, &s)) return false;
  // The coded size: what the decoder allocates, whatever the cropping leaves to show.
  *width = s.codedWidth;
  *height = s.codedHeight;
  return s.codedWidth > kMaxVideoSide || s.codedHeight > kMaxVideoSide;
}
