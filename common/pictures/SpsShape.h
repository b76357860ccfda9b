// What the first H.264 sequence parameter set of an avcC record or of Annex-B data says
// about the pictures a decoder of that stream holds: their coded size, chroma format and
// bit depth, and how many of them the stream keeps as references or for reordering.
// Every value is outside input: the reader checks what remains before every read and keeps
// sizes in 64 bits as read (a side may run to billions).
#pragma once

#include <cstddef>
#include <cstdint>

namespace pictures {

struct SpsShape {
  int64_t width = 0, height = 0;            // after cropping
  int64_t codedWidth = 0, codedHeight = 0;  // what the decoder allocates
  int32_t chromaFormat = 1;                 // 0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4
  int32_t bitDepth = 8;                     // the larger of luma and chroma
  int32_t levelIdc = 0;
  int64_t refFrames = 0;                    // max_num_ref_frames as read
  // From the video usability information's bitstream restriction, -1 when it gives none.
  int64_t reorderFrames = -1;
  int64_t decFrameBuffering = -1;
  int64_t Macroblocks() const { return (codedWidth / 16) * (codedHeight / 16); }
};

// Reads the first SPS of B (an avcC record, or Annex-B data holding an SPS unit). False
// when there is none or it does not read up to its cropping; the usability information
// after it is read when whole, else taken as absent.
bool ReadSpsShape(const uint8_t* bytes, size_t length, SpsShape* out);

// Reads one SPS unit (its header byte first, emulation prevention still in).
bool ReadSpsUnit(const uint8_t* unit, size_t length, SpsShape* out);

}  // namespace pictures
