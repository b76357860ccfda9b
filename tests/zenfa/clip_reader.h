// Reads the video packets of a real clip with libavformat, as a receiving session gets
// them: the decoder configuration and one access unit per packet.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zenfa/ffmpeg/FfmpegHandles.h"

namespace media_test {

struct Clip {
  std::vector<uint8_t> config;                // the stream's decoder configuration (avcC or none)
  std::vector<std::vector<uint8_t>> packets;  // one access unit each, as the container gives them
  std::vector<bool> keyframes;
};

inline Clip ReadClip(const std::string& path) {
  Clip clip;
  AVFormatContext* opened = nullptr;
  if (avformat_open_input(&opened, path.c_str(), nullptr, nullptr) < 0) return clip;
  AVFormatContextPtr fmt(opened);
  avformat_find_stream_info(fmt.get(), nullptr);
  const AVCodecParameters* par = fmt->streams[0]->codecpar;
  if (par->extradata_size > 0) clip.config.assign(par->extradata, par->extradata + par->extradata_size);
  AVPacketPtr pkt(av_packet_alloc());
  while (av_read_frame(fmt.get(), pkt.get()) >= 0) {
    clip.packets.emplace_back(pkt->data, pkt->data + pkt->size);
    clip.keyframes.push_back(pkt->flags & AV_PKT_FLAG_KEY);
    av_packet_unref(pkt.get());
  }
  return clip;
}

}  // namespace media_test
