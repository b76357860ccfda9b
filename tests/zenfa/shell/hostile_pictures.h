// What a hostile device sends to make Zenfa's decoders hold pictures, built bit by bit
// (no encoder writes such streams): the parameter sets of a large picture with many
// references, its IDR cut short and P pictures of a few bytes that copy it, every one a
// reference. The same units for each road into Zenfa: mirroring frames for 7100, RTP
// packets for "$" frames, an Annex-B file for a server or a pusher.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "zenfa/airplay/http_framing.h"
#include "zenfa/airplay/wire_bytes.h"
#include "zenfa/display/h264_bits.h"
#include "zenfa/media_test_util.h"
#include "zenfa/rtp/rtp_test_util.h"

namespace hostile_pictures {

// The picture the parameter sets announce and how many references they keep.
struct Shape {
  int width = 0, height = 0;
  int refs = 16;
  int chromaFormat = 1;  // 1 4:2:0, 3 4:4:4
  int bitDepth = 8;
};

inline Shape Square(int side, int refs = 16) { return Shape{side, side, refs}; }

// High for 8-bit 4:2:0, High 4:4:4 Predictive for the rest.
inline h264_bits::Sps SpsOf(const Shape& s) {
  h264_bits::Sps sps;
  sps.profile = s.chromaFormat == 1 && s.bitDepth == 8 ? 100 : 244;
  sps.chromaFormat = s.chromaFormat;
  sps.widthMbsMinus1 = uint64_t(s.width / 16 - 1);
  sps.heightMapUnitsMinus1 = uint64_t(s.height / 16 - 1);
  sps.refs = s.refs;
  sps.bitDepth = s.bitDepth;
  return sps;
}

// SPS, PPS, the IDR (cut to 300 bytes unless told otherwise) and `pictures` P pictures.
inline std::vector<std::vector<uint8_t>> Units(const Shape& s, int pictures, bool cutIdr = true) {
  const h264_bits::Sps sps = SpsOf(s);
  const uint64_t macroblocks = uint64_t(s.width / 16) * uint64_t(s.height / 16);
  std::vector<std::vector<uint8_t>> units = {h264_bits::BuildSps(sps), h264_bits::BuildPps(),
                                             h264_bits::BuildIdr(sps, macroblocks, cutIdr ? 300 : 0)};
  for (int i = 1; i <= pictures; ++i) units.push_back(h264_bits::BuildSkippedP(macroblocks, i));
  return units;
}

// A mirroring frame on 7100: its header and payload.
inline std::string MirrorFrame(const std::vector<uint8_t>& payload, uint8_t type) {
  return wire_bytes::MirrorHeader(uint32_t(payload.size()), type) + std::string(payload.begin(), payload.end());
}

// What a hostile sender sends on 7100, without pairing or SETUP: the configuration
// (type 1), then one frame (type 0) per picture.
struct HugePictures {
  std::string configuration;
  std::vector<std::string> frames;
  size_t bytes = 0;  // payloads
};
inline HugePictures MakeHugePictures(const Shape& s, int pictures, bool cutIdr = true) {
  const std::vector<std::vector<uint8_t>> units = Units(s, pictures, cutIdr);
  HugePictures h;
  h.configuration = MirrorFrame(h264_bits::AvcConfig(units[0], units[1]), 1);
  for (size_t i = 2; i < units.size(); ++i) h.frames.push_back(MirrorFrame(h264_bits::Avcc({units[i]}), 0));
  h.bytes = h.configuration.size() - MIRROR_HEADER_SIZE;
  for (const std::string& f : h.frames) h.bytes += f.size() - MIRROR_HEADER_SIZE;
  return h;
}
inline HugePictures MakeHugePictures(int side, int pictures, bool cutIdr = true) {
  return MakeHugePictures(Square(side), pictures, cutIdr);
}

// A stream whose own parameter sets are not its configuration's, on 7100: the
// configuration's SPS (id 0) with the PPS, then one frame per access unit.
inline HugePictures MirrorStream(const h264_bits::Sps& configured, const std::vector<std::vector<std::vector<uint8_t>>>& accessUnits) {
  HugePictures h;
  h.configuration = MirrorFrame(h264_bits::AvcConfig(h264_bits::BuildSps(configured), h264_bits::BuildPps()), 1);
  for (const auto& units : accessUnits) h.frames.push_back(MirrorFrame(h264_bits::Avcc(units), 0));
  h.bytes = h.configuration.size() - MIRROR_HEADER_SIZE;
  for (const std::string& f : h.frames) h.bytes += f.size() - MIRROR_HEADER_SIZE;
  return h;
}

// The same as "$" frames of channel 0 on a request connection, as a sender's "$" mode
// sends them: one RTP packet (payload type 96, 90 kHz) per NAL unit, the parameter sets
// with the IDR, each picture under a time stamp of its own and its last packet marked.
inline std::vector<std::string> DollarPictures(const Shape& s, int pictures) {
  const std::vector<std::vector<uint8_t>> units = Units(s, pictures);
  std::vector<std::string> out;
  uint16_t seq = 0;
  for (size_t i = 2; i < units.size(); ++i) {
    std::string picture;
    const uint32_t ts = uint32_t(i) * 9000;
    auto add = [&](const std::vector<uint8_t>& nal, bool last) {
      const Bytes rtp = BuildRtp({.seq = seq++, .ts = ts, .payload = nal, .marker = last});
      picture += wire_bytes::Frame(0, std::string(rtp.begin(), rtp.end()));
    };
    if (i == 2) {
      add(units[0], false);
      add(units[1], false);
    }
    add(units[i], true);
    out.push_back(picture);
  }
  return out;
}

// The same as an Annex-B file in the fixture folder; its path.
inline std::string AnnexBFile(const std::string& name, const Shape& s, int pictures) {
  const std::vector<uint8_t> bytes = h264_bits::AnnexB(Units(s, pictures));
  const std::string path = media_test::FixtureDir(name + "_" + std::to_string(::getpid())) + "/stream.h264";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return path;
}

}  // namespace hostile_pictures
