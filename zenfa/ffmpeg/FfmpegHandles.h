// Owning handles of FFmpeg's objects: each frees its object with FFmpeg's own function
// when it goes out of scope or is reset, so no path frees one by hand, twice or never.
// They carry no lock: whoever owns the handle guards it as it guarded the raw pointer.
#pragma once

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

struct AVCodecContextFree {
  void operator()(AVCodecContext* p) const { avcodec_free_context(&p); }
};
struct AVFrameFree {
  void operator()(AVFrame* p) const { av_frame_free(&p); }
};
struct AVPacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
// An input opened by avformat_open_input (closing also frees a context never opened).
struct AVFormatContextClose {
  void operator()(AVFormatContext* p) const { avformat_close_input(&p); }
};
struct AVBufferRefFree {
  void operator()(AVBufferRef* p) const { av_buffer_unref(&p); }
};
struct SwsContextFree {
  void operator()(SwsContext* p) const { sws_freeContext(p); }
};
struct SwrContextFree {
  void operator()(SwrContext* p) const { swr_free(&p); }
};

using AVCodecContextPtr = std::unique_ptr<AVCodecContext, AVCodecContextFree>;
using AVFramePtr = std::unique_ptr<AVFrame, AVFrameFree>;
using AVPacketPtr = std::unique_ptr<AVPacket, AVPacketFree>;
using AVFormatContextPtr = std::unique_ptr<AVFormatContext, AVFormatContextClose>;
using AVBufferRefPtr = std::unique_ptr<AVBufferRef, AVBufferRefFree>;
using SwsContextPtr = std::unique_ptr<SwsContext, SwsContextFree>;
using SwrContextPtr = std::unique_ptr<SwrContext, SwrContextFree>;
