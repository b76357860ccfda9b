// MediaChannel against real streams made at test time by ffmpeg/x264 and GStreamer:
// ParseSpsSize against ffprobe, and the frames of PushVideo and the decoder thread
// against `ffmpeg -f framemd5` of the same file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "common/hex.h"
#include "common/pictures/PictureBudget.h"
#include "win32/win32_testing.h"
#include "zenfa/display/device/DebugLog_testing.h"
#include "zenfa/display/decode_harness.h"
#include "zenfa/display/h264_bits.h"
#include "zenfa/ffmpeg_rtp.h"

using namespace decode_harness;
using namespace media_test;

namespace {

struct ClipRecipe {
  const char* name;
  const char* size;
  const char* args;  // encoder arguments
};

// Clips covering the SPS forms the probe must read.
const ClipRecipe kClips[] = {
    {"baseline", "320x240", "-pix_fmt yuv420p -profile:v baseline"},
    {"crop1080", "1920x1080", "-pix_fmt yuv420p"},
    {"odd444", "321x241", "-pix_fmt yuv444p"},
    {"yuv422", "200x150", "-pix_fmt yuv422p"},
    {"gray", "176x144", "-pix_fmt gray"},
    {"tenbit", "320x180", "-pix_fmt yuv420p10le"},
    {"interlaced", "320x240", "-pix_fmt yuv420p -flags +ildct+ilme -x264-params interlaced=1"},
    {"cqm", "352x288", "-pix_fmt yuv420p -x264-params cqm=jvt"},
    {"slices", "320x240", "-pix_fmt yuv420p -x264-params slices=4"},
    {"main", "320x240", "-pix_fmt yuv420p -profile:v main -level 3.1"},
    {"wide", "640x360", "-pix_fmt yuv420p"},
};

// Makes "<name>.mp4" (AVCC samples, avcC configuration) and "<name>.264" (Annex-B) once per
// test; 12 frames, a key frame every 6, no B-frames (the display never waits for
// reordering).
std::string MakeClip(const ClipRecipe& c) {
  // Each test runs in a process of its own, possibly beside the others: a folder per test.
  static std::map<std::string, std::string> made;
  static const std::string dir =
      FixtureDir(std::string("media_channel_peer/") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
  const std::string base = dir + "/" + c.name;
  if (made.count(c.name)) return made[c.name];
  const int a = Shell(std::string("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=") + c.size +
                      ":rate=25 -frames:v 12 -c:v libx264 -preset ultrafast -bf 0 -g 6 " + c.args + " " + base + ".mp4");
  const int b = Shell("ffmpeg -nostdin -loglevel error -y -i " + base + ".mp4 -c copy -bsf:v h264_mp4toannexb " + base +
                      ".264");
  made[c.name] = (a == 0 && b == 0) ? base : "";
  return made[c.name];
}

const ClipRecipe& Recipe(const std::string& name) {
  for (const ClipRecipe& c : kClips)
    if (name == c.name) return c;
  throw std::runtime_error("no clip " + name);
}

std::pair<int, int> FfprobeSize(const std::string& path) {
  const std::string out =
      Capture("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 " + path);
  int w = 0, h = 0;
  sscanf(out.c_str(), "%d,%d", &w, &h);
  return {w, h};
}

TEST(ParseSpsSizePeer, EqualsFfprobeOnAvcCAndAnnexBOfRealStreams) {
  for (const ClipRecipe& c : kClips) {
    const std::string base = MakeClip(c);
    ASSERT_FALSE(base.empty()) << c.name;
    const auto expected = FfprobeSize(base + ".mp4");
    const Clip mp4 = ReadClip(base + ".mp4");
    ASSERT_FALSE(mp4.config.empty()) << c.name;
    int w = 0, h = 0;
    EXPECT_TRUE(ParseSpsSize(mp4.config.data(), static_cast<uint32_t>(mp4.config.size()), &w, &h)) << c.name;
    EXPECT_EQ(std::make_pair(w, h), expected) << c.name << " avcC";
    const Bytes annexB = ReadFile(base + ".264");
    w = h = 0;
    EXPECT_TRUE(ParseSpsSize(annexB.data(), static_cast<uint32_t>(annexB.size()), &w, &h)) << c.name;
    EXPECT_EQ(std::make_pair(w, h), expected) << c.name << " Annex-B";
  }
}

std::vector<bool> AllTrue(size_t n) { return std::vector<bool>(n, true); }

TEST(MediaChannelPeer, AvccSamplesDecodeToTheFramesOfFfmpeg) {
  for (const char* name : {"baseline", "tenbit", "yuv422", "odd444", "gray", "interlaced", "slices", "crop1080"}) {
    const std::string base = MakeClip(Recipe(name));
    ASSERT_FALSE(base.empty()) << name;
    const Clip clip = ReadClip(base + ".mp4");
    MediaChannel ch;
    ASSERT_TRUE(InitVideo(&ch, clip.config.data(), static_cast<int32_t>(clip.config.size()))) << name;
    EXPECT_FALSE(ch.hwDecoding);
    std::vector<std::string> got;
    EXPECT_TRUE(PushAndHash(ch, clip.packets, VIDEO_UNIT_AVCC, AllTrue(clip.packets.size()), got)) << name;
    EXPECT_EQ(got, FfmpegFrameMd5(base + ".mp4")) << name;
  }
}

TEST(MediaChannelPeer, AnnexBAccessUnitsDecodeToTheFramesOfFfmpeg) {
  for (const char* name : {"baseline", "slices", "cqm"}) {
    const std::string base = MakeClip(Recipe(name));
    ASSERT_FALSE(base.empty()) << name;
    const Clip clip = ReadClip(base + ".264");
    MediaChannel ch;
    ASSERT_TRUE(InitVideo(&ch, nullptr, 0)) << name;
    std::vector<std::string> got;
    EXPECT_TRUE(PushAndHash(ch, clip.packets, VIDEO_UNIT_ANNEXB, AllTrue(clip.packets.size()), got)) << name;
    EXPECT_EQ(got, FfmpegFrameMd5(base + ".264")) << name;
  }
}

TEST(MediaChannelPeer, ClipEnteredMidGopShowsFramesFromTheNextKeyFrame) {
  const std::string base = MakeClip(Recipe("baseline"));
  const Clip clip = ReadClip(base + ".mp4");
  const std::vector<std::string> all = FfmpegFrameMd5(base + ".mp4");
  ASSERT_EQ(all.size(), 12u);
  ASSERT_TRUE(clip.keyframes[6]);
  MediaChannel ch;
  ASSERT_TRUE(InitVideo(&ch, clip.config.data(), static_cast<int32_t>(clip.config.size())));
  const std::vector<Bytes> fromThird(clip.packets.begin() + 2, clip.packets.end());
  std::vector<bool> givesFrame(fromThird.size(), true);
  for (size_t i = 0; i < 4; ++i) givesFrame[i] = false;  // frames 2..5 wait for the IDR of frame 6
  std::vector<std::string> got;
  EXPECT_TRUE(PushAndHash(ch, fromThird, VIDEO_UNIT_AVCC, givesFrame, got));
  EXPECT_EQ(got, std::vector<std::string>(all.begin() + 6, all.end()));
  EXPECT_EQ(ch.framesSinceOpen, 6u);
}

TEST(MediaChannelPeer, NewConfigurationOfTheSameSizeKeepsTheDecoderAndAnotherSizeRebuildsIt) {
  const std::string a = MakeClip(Recipe("baseline")), b = MakeClip(Recipe("main")), c = MakeClip(Recipe("wide"));
  const Clip clipA = ReadClip(a + ".mp4"), clipB = ReadClip(b + ".mp4"), clipC = ReadClip(c + ".mp4");
  ASSERT_NE(clipA.config, clipB.config);
  // The decoder thread logs too.
  std::mutex logLock;
  std::vector<std::string> logged;
  SetDebugLogSink([&](const std::string& t) {
    std::lock_guard<std::mutex> hold(logLock);
    logged.push_back(t);
  });
  auto log = [&] {
    std::lock_guard<std::mutex> hold(logLock);
    return logged;
  };
  auto logHas = [&](const std::string& line) {
    const std::vector<std::string> now = log();
    return std::find(now.begin(), now.end(), line) != now.end();
  };
  MediaChannel ch;
  ASSERT_TRUE(InitVideo(&ch, clipA.config.data(), static_cast<int32_t>(clipA.config.size())));
  AVCodecContext* const first = WaitForDecoder(ch);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(logHas("InitVideo: decoder=software"));
  const std::thread::id firstThread = ch.decoderThread.get_id();
  std::vector<std::string> got;
  ASSERT_TRUE(PushAndHash(ch, clipA.packets, VIDEO_UNIT_AVCC, AllTrue(12), got));

  // The same configuration again: nothing changes.
  ASSERT_TRUE(InitVideo(&ch, clipA.config.data(), static_cast<int32_t>(clipA.config.size())));
  EXPECT_EQ(ch.decoderContext.get(), first);
  EXPECT_EQ(ch.decoderThread.get_id(), firstThread);

  // Another avcC of the same size: the decoder stays and takes the new parameter sets
  // from the stream.
  {
    std::lock_guard<std::mutex> hold(logLock);
    logged.clear();
  }
  ASSERT_TRUE(InitVideo(&ch, clipB.config.data(), static_cast<int32_t>(clipB.config.size())));
  EXPECT_EQ(log(), std::vector<std::string>{"InitVideo: SPS/PPS changed, same 320x240, keep decoder"});
  got.clear();
  const uint32_t before = ch.framesSinceOpen;
  ASSERT_TRUE(PushAndHash(ch, clipB.packets, VIDEO_UNIT_AVCC, AllTrue(12), got));
  EXPECT_EQ(got, FfmpegFrameMd5(b + ".mp4"));
  EXPECT_EQ(ch.framesSinceOpen, before + 12);
  EXPECT_EQ(ch.decoderContext.get(), first);
  EXPECT_EQ(ch.decoderThread.get_id(), firstThread);
  EXPECT_EQ(Bytes(ch.decoderContext->extradata, ch.decoderContext->extradata + ch.decoderContext->extradata_size),
            clipB.config);

  // Another size: a new decoder, and the IDR gate closes again.
  ASSERT_TRUE(InitVideo(&ch, clipC.config.data(), static_cast<int32_t>(clipC.config.size())));
  EXPECT_TRUE(logHas("InitVideo rebuild (SPS/PPS changed)"));
  EXPECT_TRUE(ch.waitingForIdr);
  EXPECT_NE(WaitForDecoder(ch, first), nullptr);
  EXPECT_EQ(ch.decoderThread.get_id(), firstThread);  // the channel's own thread rebuilt it
  EXPECT_EQ(ch.framesSinceOpen, 0u);
  got.clear();
  ASSERT_TRUE(PushAndHash(ch, clipC.packets, VIDEO_UNIT_AVCC, AllTrue(12), got));
  EXPECT_EQ(got, FfmpegFrameMd5(c + ".mp4"));
  SetDebugLogSink(nullptr);
}

// A configuration of another size while the decoder thread is in the middle of a picture
// (held there): InitVideo, which runs under the display-wide lock, returns at once instead
// of waiting for that picture. The channel's own thread rebuilds the decoder when it
// reaches the configuration, after the pictures queued before it, and decodes the new
// size's pictures from their key frame on.
TEST(MediaChannelPeer, ARebuildWaitsForNoPictureOfTheDecoderThread) {
  const std::string a = MakeClip(Recipe("baseline")), c = MakeClip(Recipe("wide"));
  const Clip clipA = ReadClip(a + ".mp4"), clipC = ReadClip(c + ".mp4");
  MediaChannel ch;
  ASSERT_TRUE(InitVideo(&ch, clipA.config.data(), static_cast<int32_t>(clipA.config.size())));
  std::vector<std::string> got;
  ASSERT_TRUE(PushAndHash(ch, std::vector<Bytes>(clipA.packets.begin(), clipA.packets.begin() + 6), VIDEO_UNIT_AVCC,
                          AllTrue(6), got));
  AVCodecContext* const first = WaitForDecoder(ch);
  DecodeHold hold;
  const Bytes cut = CutPicture(clipA.packets[6]);
  PushVideo(&ch, cut.data(), static_cast<uint32_t>(cut.size()), VIDEO_UNIT_ANNEXB);
  ASSERT_TRUE(hold.WaitHeld());
  // The thread is inside that picture; five more wait behind it.
  for (size_t i = 7; i < 12; ++i)
    PushVideo(&ch, clipA.packets[i].data(), static_cast<uint32_t>(clipA.packets[i].size()), VIDEO_UNIT_AVCC);
  auto rebuilt = std::async(std::launch::async, [&] {
    return InitVideo(&ch, clipC.config.data(), static_cast<int32_t>(clipC.config.size()));
  });
  const bool returned = rebuilt.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "InitVideo waited for the picture being decoded";
  for (const Bytes& p : clipC.packets) PushVideo(&ch, p.data(), static_cast<uint32_t>(p.size()), VIDEO_UNIT_AVCC);
  hold.Release();
  EXPECT_TRUE(rebuilt.get());
  EXPECT_NE(WaitForDecoder(ch, first), nullptr);
  EXPECT_TRUE(WaitForFrames(ch, 12));
  EXPECT_EQ(CurrentMd5(ch), FfmpegFrameMd5(c + ".mp4").back());
  EXPECT_EQ(ch.framesSinceOpen, 12u);
}

// The display takes a channel's frame (under the display-wide lock, in its pass) while the
// decoder thread is in the middle of a picture (held there, as a picture slow to decode
// holds it): it gets the picture before at once, still new to draw, not after that decoding;
// the new picture is handed over once decoded. A sender whose pictures are slow to decode
// costs its own tile only.
TEST(MediaChannelPeer, TheDisplayTakesThePictureBeforeWhileOneIsDecoded) {
  const std::string a = MakeClip(Recipe("baseline"));
  const Clip clip = ReadClip(a + ".mp4");
  MediaChannel ch;
  ASSERT_TRUE(InitVideo(&ch, clip.config.data(), static_cast<int32_t>(clip.config.size())));
  std::vector<std::string> got;
  ASSERT_TRUE(PushAndHash(ch, std::vector<Bytes>(clip.packets.begin(), clip.packets.begin() + 3), VIDEO_UNIT_AVCC,
                          AllTrue(3), got));
  DecodeHold hold;
  const Bytes cut = CutPicture(clip.packets[3]);
  PushVideo(&ch, cut.data(), static_cast<uint32_t>(cut.size()), VIDEO_UNIT_ANNEXB);
  ASSERT_TRUE(hold.WaitHeld());
  struct Taken {
    std::string md5;
    uint8_t dirty;
    uint32_t frames;
  };
  auto taken = std::async(std::launch::async, [&] {
    ch.LockDecoder();
    Taken t{ch.currentFrame ? FrameMd5(ch.currentFrame) : "no frame", ch.frameDirty.load(), ch.framesSinceOpen.load()};
    ch.UnlockDecoder();
    return t;
  });
  const bool atOnce = taken.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  hold.Release();
  EXPECT_TRUE(atOnce) << "the display waited for the picture being decoded";
  const Taken t = taken.get();
  if (atOnce) {
    EXPECT_EQ(t.md5, got.back());
    EXPECT_EQ(t.dirty, 1) << "the picture before, not drawn yet, is still new to draw";
    EXPECT_EQ(t.frames, 3u);
  }
  EXPECT_TRUE(WaitForFrames(ch, 4)) << "the held picture, its cut rows concealed";
  EXPECT_NE(CurrentMd5(ch), got.back());
  EXPECT_EQ(ch.frameDirty, 1);
}

// The first SPS and PPS of an avcC record as one Annex-B unit, as a sender puts a new
// configuration into the stream.
Bytes AnnexBParameterSets(const Bytes& avcc) {
  Bytes out;
  if (avcc.size() < 8) return out;
  const size_t spsLength = size_t(avcc[6]) << 8 | avcc[7];
  const size_t pps = 8 + spsLength + 1;
  if (pps + 2 > avcc.size()) return out;
  const size_t ppsLength = size_t(avcc[pps]) << 8 | avcc[pps + 1];
  if (pps + 2 + ppsLength > avcc.size()) return out;
  for (auto [at, n] : {std::pair<size_t, size_t>{8, spsLength}, {pps + 2, ppsLength}}) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), avcc.begin() + long(at), avcc.begin() + long(at + n));
  }
  return out;
}

// New parameter sets of the same size (other settings) queued just before an overflow:
// the IDR after the overflow needs them, and decodes to ffmpeg's picture.
TEST(MediaChannelPeer, ParameterSetsQueuedBeforeAnOverflowDecodeTheNextIdr) {
  const std::string a = MakeClip(Recipe("baseline")), b = MakeClip(Recipe("main"));
  const Clip clipA = ReadClip(a + ".mp4"), clipB = ReadClip(b + ".mp4");
  const Bytes setsB = AnnexBParameterSets(clipB.config);
  ASSERT_FALSE(setsB.empty());
  MediaChannel ch;
  ASSERT_TRUE(InitVideo(&ch, clipA.config.data(), static_cast<int32_t>(clipA.config.size())));
  std::vector<std::string> got;
  ASSERT_TRUE(PushAndHash(ch, clipA.packets, VIDEO_UNIT_AVCC, AllTrue(12), got));
  const uint32_t before = ch.framesSinceOpen;
  // The decoder thread takes one unit and waits for the decoder; the queue fills behind it.
  ch.LockDecoder();
  PushVideo(&ch, clipA.packets[11].data(), static_cast<uint32_t>(clipA.packets[11].size()), VIDEO_UNIT_AVCC);
  bool taken = false;
  for (int i = 0; i < 10000 && !taken; ++i) {
    taken = fifo_count(&ch.packetQueue) == 0;
    if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(taken);
  PushVideo(&ch, setsB.data(), static_cast<uint32_t>(setsB.size()), VIDEO_UNIT_ANNEXB);
  while (fifo_count(&ch.packetQueue) < 64)
    PushVideo(&ch, clipA.packets[11].data(), static_cast<uint32_t>(clipA.packets[11].size()), VIDEO_UNIT_AVCC);
  ASSERT_TRUE(clipB.keyframes[0]);
  PushVideo(&ch, clipB.packets[0].data(), static_cast<uint32_t>(clipB.packets[0].size()), VIDEO_UNIT_AVCC);
  EXPECT_TRUE(ch.waitingForIdr);
  ch.UnlockDecoder();
  // The held unit, then the IDR.
  ASSERT_TRUE(WaitForFrames(ch, before + 2));
  const std::vector<std::string> framesB = FfmpegFrameMd5(b + ".mp4");
  ASSERT_EQ(framesB.size(), 12u);
  EXPECT_EQ(CurrentMd5(ch), framesB[0]);
  // The IDR was let through before the overflow closed the gate: the slices after it
  // wait for the next key frame, which decodes with the same parameter sets.
  got.clear();
  ASSERT_TRUE(clipB.keyframes[6]);
  const std::vector<Bytes> restB(clipB.packets.begin() + 1, clipB.packets.end());
  std::vector<bool> givesFrame(restB.size(), true);
  for (size_t i = 0; i < 5; ++i) givesFrame[i] = false;
  ASSERT_TRUE(PushAndHash(ch, restB, VIDEO_UNIT_AVCC, givesFrame, got));
  EXPECT_EQ(got, std::vector<std::string>(framesB.begin() + 6, framesB.end()));
}

TEST(MediaChannelPeer, UnreadableSpsAlwaysRebuildsAndReleaseLeavesNoDecoder) {
  const Bytes ppsOnly1 = {0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80};
  const Bytes ppsOnly2 = {0, 0, 0, 1, 0x68, 0xCE, 0x38, 0x80};
  std::atomic<int> rebuilds{0}, opens{0}, releases{0};
  SetDebugLogSink([&](const std::string& t) {
    rebuilds += t == "InitVideo rebuild (SPS/PPS changed)";
    opens += t == "InitVideo: decoder=software";  // by the channel's thread
    releases += t == "ReleaseVideo enter";
  });
  MediaChannel ch;
  ReleaseVideo(&ch);  // without a decoder: nothing
  EXPECT_EQ(ch.decoder, nullptr);
  EXPECT_EQ(releases, 0);
  ASSERT_TRUE(InitVideo(&ch, ppsOnly1.data(), static_cast<int32_t>(ppsOnly1.size())));
  ASSERT_TRUE(InitVideo(&ch, ppsOnly2.data(), static_cast<int32_t>(ppsOnly2.size())));
  EXPECT_EQ(rebuilds, 1);
  ASSERT_TRUE(InitVideo(&ch, ppsOnly1.data(), static_cast<int32_t>(ppsOnly1.size())));
  EXPECT_EQ(rebuilds, 2);
  for (int i = 0; i < 60000 && opens < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(opens, 3);
  ReleaseVideo(&ch);
  EXPECT_EQ(releases, 1);
  SetDebugLogSink(nullptr);
  EXPECT_EQ(ch.decoder, nullptr);
  EXPECT_EQ(ch.decoderContext.get(), nullptr);
  EXPECT_EQ(ch.currentFrame, nullptr);
  EXPECT_FALSE(ch.decoderThread.joinable());
}

// A pulled stream may hand a picture over slice by slice (FFmpeg's RTSP reader does so with
// key frames). A pull channel's decoder then gives each picture whole as its last slice is
// decoded, before any of the next picture is given: no picture of a slice alone, and no
// frame of delay.
TEST(MediaChannelPeer, SlicesGivenOneByOneToAPullChannelDecodeToWholePicturesAtOnce) {
  const std::string base = MakeClip(Recipe("slices"));
  ASSERT_FALSE(base.empty());
  const std::vector<Bytes> nals = SplitAnnexB(ReadFile(base + ".264"));
  // One unit per NAL unit; a slice (type 1 or 5) ends its picture when the next slice
  // starts a picture (first_mb_in_slice 0: the first bit after the header is 1) or none follows.
  const auto isSlice = [](const Bytes& n) { return !n.empty() && ((n[0] & 31) == 1 || (n[0] & 31) == 5); };
  std::vector<Bytes> units;
  std::vector<bool> ends;
  size_t slices = 0;
  for (size_t i = 0; i < nals.size(); ++i) {
    Bytes unit = {0, 0, 0, 1};
    unit.insert(unit.end(), nals[i].begin(), nals[i].end());
    units.push_back(unit);
    bool last = isSlice(nals[i]);
    if (last) {
      ++slices;
      for (size_t j = i + 1; j < nals.size(); ++j)
        if (isSlice(nals[j])) {
          last = nals[j].size() > 1 && (nals[j][1] & 0x80);
          break;
        }
    }
    ends.push_back(last);
  }
  ASSERT_EQ(std::count(ends.begin(), ends.end(), true), 12);
  ASSERT_GE(slices, 12u * 4);
  MediaChannel ch;
  ch.packetsEndInsidePictures = true;
  ASSERT_TRUE(InitVideo(&ch, nullptr, 0));
  std::vector<std::string> got;
  EXPECT_TRUE(PushAndHash(ch, units, VIDEO_UNIT_ANNEXB, ends, got));
  EXPECT_EQ(got, FfmpegFrameMd5(base + ".264"));
  EXPECT_EQ(ch.framesSinceOpen, 12u);
}

TEST(MediaChannelPeer, SoftwareDecoderUsesSliceThreadsOnly) {
  MediaChannel ch;
  ASSERT_TRUE(InitVideo(&ch, nullptr, 0));
  AVCodecContext* ctx = WaitForDecoder(ch);
  ASSERT_NE(ctx, nullptr);
  EXPECT_NE(ctx->active_thread_type & FF_THREAD_FRAME, FF_THREAD_FRAME);
}

// ---- the picture bound ----------------------------------------------------------------

// Waits until the decoder thread has taken every queued unit and finished the last.
void Drained(MediaChannel& ch) {
  if (!ch.decoderRunning) return;  // no thread takes them
  for (int i = 0; i < 60000 && fifo_count(&ch.packetQueue) > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (int i = 0; i < 2; ++i) {  // a unit taken just before the look is decoded under the lock
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ch.LockDecoder();
    ch.UnlockDecoder();
  }
}

std::pair<int, int> CurrentSize(MediaChannel& ch) {
  ch.LockDecoder();
  std::pair<int, int> size = ch.currentFrame ? std::make_pair(ch.currentFrame->width, ch.currentFrame->height)
                                             : std::make_pair(0, 0);
  ch.UnlockDecoder();
  return size;
}

// What real senders send decodes, landscape and portrait up to 3840 x 2160: ffmpeg's x264
// clips, configuration in the set-up and in the stream, with x264's defaults too (3
// references, B pictures reordered). The charge their parameter sets give the decoder
// covers every picture FFmpeg takes for it: it never has to grow, so a real sender is
// never refused a picture while its decoder runs.
TEST(PictureBoundPeer, RealSendersSizesDecodeWithinTheirCharge) {
  const ClipRecipe clips[] = {
      {"1920x1080", "1920x1080", "-pix_fmt yuv420p"},
      {"1080x1920", "1080x1920", "-pix_fmt yuv420p"},
      {"2732x2048", "2732x2048", "-pix_fmt yuv420p"},
      {"2048x2732", "2048x2732", "-pix_fmt yuv420p"},
      {"3840x2160", "3840x2160", "-pix_fmt yuv420p"},
      {"2160x3840", "2160x3840", "-pix_fmt yuv420p"},
      {"1920x1080_x264_defaults", "1920x1080", "-pix_fmt yuv420p -preset medium -bf 3 -refs 3"},
      {"3840x2160_level_5.1", "3840x2160", "-pix_fmt yuv420p -refs 5 -level 5.1"},
  };
  for (const ClipRecipe& recipe : clips) {
    const std::string base = MakeClip(recipe);
    ASSERT_FALSE(base.empty()) << recipe.name;
    const auto expected = FfprobeSize(base + ".mp4");
    const Clip mp4 = ReadClip(base + ".mp4"), annexB = ReadClip(base + ".264");
    const uint64_t charge = pictures::NeedOfConfiguration(mp4.config.data(), mp4.config.size()).bytes;
    for (bool inStream : {false, true}) {
      const std::string what = std::string(recipe.name) + (inStream ? ", parameter sets in the stream" : ", in the set-up");
      ResetPeakMemory();
      const long before = PeakMemoryMb();
      MediaChannel ch;
      ch.budgetAddress = "10.0.0.2";
      const Clip& clip = inStream ? annexB : mp4;
      ASSERT_TRUE(inStream ? InitVideo(&ch, nullptr, 0)
                           : InitVideo(&ch, clip.config.data(), static_cast<int32_t>(clip.config.size())))
          << what;
      // Twice: the second pass brings out the pictures the first left reordered.
      for (int pass = 0; pass < 2; ++pass)
        for (const Bytes& p : clip.packets)
          PushVideo(&ch, p.data(), static_cast<uint32_t>(p.size()), inStream ? VIDEO_UNIT_ANNEXB : VIDEO_UNIT_AVCC);
      EXPECT_TRUE(WaitForFrames(ch, 12)) << what;
      EXPECT_EQ(CurrentSize(ch), expected) << what;
      Drained(ch);
      EXPECT_EQ(pictures::HeldBytesOf("10.0.0.2"), charge) << what;
      std::cout << what << ": charged " << (charge >> 20) << " MiB, peak memory +" << PeakMemoryMb() - before
                << " MiB\n";
    }
  }
}

// Announced pictures by their sides and by what their decoder would hold. At the side
// bound (3840 x 3840) with 4 references, a grey IDR picture and 20 P pictures that copy it
// decode as ffmpeg decodes them. A side above it is refused where the decoder is set up
// (no decoder opened, the channel without a picture) and, when the parameter sets come
// inside the stream, by the decoder itself (no picture allocated): just above (3856), a
// strip of fewer pixels than the bound (7680 x 1080), a coded 16000 x 16000 cropped to
// 3840 x 2160, and 16000 x 16000 with 16 references, its IDR cut to 300 bytes as a hostile
// sender's (before the bound: gigabytes for 2 kB). Within the side, parameter sets that
// store more pictures than any level allows (3840 x 3840 with 16 references: 570 MB), or
// whose decoder does not fit one sender's share of the picture budget (4:4:4 at 14 bits, 6
// bytes a pixel: 1.8 GB with 16 references), get no decoder either.
TEST(PictureBoundPeer, PicturesBeyondTheDisplaysSideOrTheBudgetAreRefusedAndWithinThemDecode) {
  using h264_bits::Sps;
  enum Verdict { kDecodes, kSide, kLevel, kBudget };
  struct Case {
    const char* name;
    Sps sps;
    Verdict verdict;
    size_t idrCut;
  };
  auto mbs = [](int side) { return static_cast<uint64_t>(side / 16 - 1); };
  const Case cases[] = {
      {"3840x3840, 4 references", {.widthMbsMinus1 = mbs(3840), .heightMapUnitsMinus1 = mbs(3840), .refs = 4}, kDecodes,
       0},
      {"3840x3840, 16 references", {.widthMbsMinus1 = mbs(3840), .heightMapUnitsMinus1 = mbs(3840), .refs = 16}, kLevel,
       0},
      {"3840x3840 4:4:4 14-bit, 1 reference",
       {.profile = 244, .chromaFormat = 3, .widthMbsMinus1 = mbs(3840), .heightMapUnitsMinus1 = mbs(3840), .refs = 1,
        .bitDepth = 14},
       kBudget, 0},
      {"3856x2160", {.widthMbsMinus1 = mbs(3856), .heightMapUnitsMinus1 = mbs(2160), .refs = 16}, kSide, 0},
      {"2160x3856", {.widthMbsMinus1 = mbs(2160), .heightMapUnitsMinus1 = mbs(3856), .refs = 16}, kSide, 0},
      {"7680x1080 strip",
       {.widthMbsMinus1 = mbs(7680), .heightMapUnitsMinus1 = mbs(1088), .crop = true, .cropBottom = 4, .refs = 16},
       kSide, 0},
      {"16000x16000 cropped to 3840x2160",
       {.widthMbsMinus1 = mbs(16000), .heightMapUnitsMinus1 = mbs(16000), .crop = true, .cropRight = (16000 - 3840) / 2,
        .cropBottom = (16000 - 2160) / 2, .refs = 16},
       kSide, 300},
      {"16000x16000, 16 references", {.widthMbsMinus1 = mbs(16000), .heightMapUnitsMinus1 = mbs(16000), .refs = 16},
       kSide, 300},
  };
  const std::string dir = FixtureDir("picture_bound");
  for (const Case& c : cases) {
    const uint64_t macroblocks = (c.sps.widthMbsMinus1 + 1) * (c.sps.heightMapUnitsMinus1 + 1);
    const Bytes sps = h264_bits::BuildSps(c.sps), pps = h264_bits::BuildPps();
    std::vector<Bytes> pictures = {h264_bits::BuildIdr(c.sps, macroblocks, c.idrCut)};
    for (int i = 1; i <= 20; ++i) pictures.push_back(h264_bits::BuildSkippedP(macroblocks, i));
    const Bytes config = h264_bits::AvcConfig(sps, pps);
    size_t bytes = config.size();
    for (const Bytes& p : pictures) bytes += p.size();

    if (c.verdict != kSide) {
      // The stream is sound: ffmpeg decodes every picture at its size.
      const std::string file = dir + "/bound.264";
      std::vector<Bytes> nals = {sps, pps};
      nals.insert(nals.end(), pictures.begin(), pictures.end());
      const Bytes stream = h264_bits::AnnexB(nals);
      std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(stream.data()), long(stream.size()));
      EXPECT_EQ(Capture("ffprobe -v error -count_frames -show_entries stream=width,height,nb_read_frames -of csv=p=0 " +
                        file),
                "3840,3840," + std::to_string(pictures.size()) + "\n")
          << c.name;
    }

    for (bool inStream : {false, true}) {
      const std::string what = std::string(c.name) + (inStream ? ", parameter sets in the stream" : ", in the set-up");
      std::vector<std::string> log;
      std::mutex logLock;
      auto keep = [&](const std::string& t) {
        std::lock_guard<std::mutex> hold(logLock);
        log.push_back(t);
      };
      SetDebugLogSink(keep);
      pictures::SetLogSink(keep);
      ResetPeakMemory();
      const long before = PeakMemoryMb();
      {
        MediaChannel ch;
        ch.budgetAddress = "10.0.0.1";
        // Refused as InitVideo is called when the configuration alone tells; a budget that
        // has no room refuses when the decoder thread comes to open the decoder.
        const bool opened = inStream ? InitVideo(&ch, nullptr, 0)
                                     : InitVideo(&ch, config.data(), static_cast<int32_t>(config.size()));
        EXPECT_EQ(opened, inStream || c.verdict == kDecodes || c.verdict == kBudget) << what;
        EXPECT_EQ(ch.decoder != nullptr, opened) << what;
        if (inStream) {
          const Bytes sets = h264_bits::AnnexB({sps, pps});
          PushVideo(&ch, sets.data(), static_cast<uint32_t>(sets.size()), VIDEO_UNIT_ANNEXB);
        }
        for (const Bytes& p : pictures) {
          const Bytes unit = h264_bits::Avcc({p});
          PushVideo(&ch, unit.data(), static_cast<uint32_t>(unit.size()), VIDEO_UNIT_AVCC);
        }
        if (c.verdict == kDecodes) {
          EXPECT_TRUE(WaitForFrames(ch, static_cast<uint32_t>(pictures.size()))) << what;
          EXPECT_EQ(CurrentSize(ch), std::make_pair(3840, 3840)) << what;
          EXPECT_GT(pictures::HeldBytesOf("10.0.0.1"), 0u) << what;
        } else {
          Drained(ch);
          EXPECT_EQ(ch.framesSinceOpen, 0u) << what;
          EXPECT_EQ(CurrentSize(ch), std::make_pair(0, 0)) << what;
        }
        const long peak = PeakMemoryMb() - before;
        std::cout << what << ": " << bytes << " bytes, peak memory +" << peak << " MiB\n";
        // The most one decoder at the bound holds within a sender's share: 4 references, 2
        // reordered and 3 in flight of 3840 x 3840 with their motion tables, 272 MB.
        EXPECT_LT(peak, c.verdict == kDecodes ? 400 : 100) << what;
      }
      EXPECT_EQ(pictures::HeldBytesOf("10.0.0.1"), 0u) << what << ": a freed channel keeps no charge";
      SetDebugLogSink(nullptr);
      pictures::SetLogSink(nullptr);
      auto logged = [&](const std::string& begins, const std::string& holds) {
        return std::any_of(log.begin(), log.end(), [&](const std::string& t) {
          return t.rfind(begins, 0) == 0 && t.find(holds) != std::string::npos;
        });
      };
      switch (c.verdict) {
        case kDecodes:
          break;
        case kSide:
          EXPECT_TRUE(logged(inStream ? "video decoder: a " : "InitVideo: a ", "picture refused (sides up to 3840)"))
              << what;
          break;
        case kLevel:
          EXPECT_TRUE(logged("pictures: ", "more than any level allows")) << what;
          break;
        case kBudget:
          EXPECT_TRUE(logged("pictures: decoder of 10.0.0.1 refused", "do not fit")) << what;
          break;
      }
    }
  }
}

// Parameter sets that set a decoder up anew for pictures of the shape it has never lower
// its charge below the buffers it took: FFmpeg keeps them in its pool for as long as that
// shape holds, in use or not. A 2560 x 1440 stream with 11 references whose first 15
// pictures after the IDR each come before the last in display order (FFmpeg's reordering
// grows to 15) and whose next 40, no references, come in order (16 wait to be shown): 27
// pictures taken. Then the same SPS with 12 references and another sample aspect ratio
// (FFmpeg sets the decoder up anew and asks its format) and an IDR: the charge went down
// from the 27 pictures to the 17 those parameter sets allow (from 213 to 131 MiB), while
// the memory the 27 took stayed taken.
TEST(PictureBoundPeer, ParameterSetsOfTheSameShapeNeverLowerWhatADecoderTook) {
  h264_bits::Sps sps{.pocLsbBits = 16, .widthMbsMinus1 = 2560 / 16 - 1, .heightMapUnitsMinus1 = 1440 / 16 - 1, .refs = 11};
  h264_bits::Sps anew = sps;
  anew.refs = 12;
  anew.sarWidth = 2;
  anew.sarHeight = 1;
  const uint64_t macroblocks = (2560 / 16) * (1440 / 16);
  std::vector<std::vector<Bytes>> units = {
      {h264_bits::BuildSps(sps), h264_bits::BuildPps(), h264_bits::BuildIdr(sps, macroblocks, 300)}};
  // Order counts -2, -4, ... -30 (the IDR's is 0), then -28 on up: those after 0 wait.
  for (int i = 1; i <= 15; ++i) units.push_back({h264_bits::BuildSkippedPicture(macroblocks, i, 65536 - 2 * i, true, 16)});
  for (int i = 1; i <= 40; ++i)
    units.push_back({h264_bits::BuildSkippedPicture(macroblocks, 16, 65536 - 30 + 2 * i, false, 16)});
  const std::vector<Bytes> setUpAnew = {h264_bits::BuildSps(anew), h264_bits::BuildPps(),
                                        h264_bits::BuildIdr(anew, macroblocks, 300)};

  ResetPeakMemory();
  const long before = PeakMemoryMb();
  {
    MediaChannel ch;
    ch.budgetAddress = "10.0.0.3";
    ASSERT_TRUE(InitVideo(&ch, nullptr, 0));
    auto push = [&](const std::vector<Bytes>& unit) {
      const Bytes annexB = h264_bits::AnnexB(unit);
      PushVideo(&ch, annexB.data(), static_cast<uint32_t>(annexB.size()), VIDEO_UNIT_ANNEXB);
    };
    for (const std::vector<Bytes>& unit : units) push(unit);
    Drained(ch);
    const uint64_t took = pictures::HeldBytesOf("10.0.0.3");
    const long grown = PeakMemoryMb() - before;
    push(setUpAnew);
    Drained(ch);
    const uint64_t held = pictures::HeldBytesOf("10.0.0.3");
    std::cout << "memory grew by " << grown << " MiB, " << PeakMemoryMb() - before << " MiB once set up anew; charged "
              << (took >> 20) << " MiB, " << (held >> 20) << " MiB once set up anew\n";
    EXPECT_GT(took >> 20, 200u) << "FFmpeg took fewer pictures than the stream asks";
    EXPECT_GE(held, took);
  }
  EXPECT_EQ(pictures::HeldBytesOf("10.0.0.3"), 0u);
}

// ---- RTP ------------------------------------------------------------------------------

std::vector<std::string> RawFrameMd5(const Bytes& raw, size_t frameBytes) {
  std::vector<std::string> out;
  for (size_t pos = 0; pos + frameBytes <= raw.size(); pos += frameBytes) {
    uint8_t md5[16];
    av_md5_sum(md5, raw.data() + pos, static_cast<int>(frameBytes));
    out.push_back(test_hex::HexOf(md5, sizeof md5));
  }
  return out;
}

TEST(MediaChannelPeer, RtpPacketsOfMultiSlicePicturesDecodeToTheFramesOfGstreamer) {
  struct Case {
    const char* name;
    const char* pay;
  };
  for (const Case& c : {Case{"mtu200-none", "mtu=200 aggregate-mode=none"},
                        Case{"mtu1400-max-stap", "mtu=1400 aggregate-mode=max-stap"},
                        Case{"mtu1400-zero-latency", "mtu=1400 aggregate-mode=zero-latency"}}) {
    const std::string dir = FixtureDir(std::string("media_channel_rtp_") + c.name);
    const std::string rtp = dir + "/clip.rtp", ref = dir + "/ref.yuv";
    ASSERT_EQ(Shell(std::string("gst-launch-1.0 -q videotestsrc num-buffers=30 pattern=ball ! "
                                "video/x-raw,width=320,height=240,framerate=30/1 ! "
                                "x264enc key-int-max=10 bframes=0 speed-preset=ultrafast tune=zerolatency "
                                "option-string=slices=4 ! rtph264pay pt=96 config-interval=-1 ") +
                    c.pay + " ! rtpstreampay ! filesink location=" + rtp),
              0);
    // GStreamer's own depayloader and decoder on the same packets are the oracle.
    ASSERT_EQ(Shell("gst-launch-1.0 -q filesrc location=" + rtp +
                    " ! 'application/x-rtp-stream,media=video,clock-rate=90000,encoding-name=H264,payload=96'"
                    " ! rtpstreamdepay ! rtph264depay ! avdec_h264 ! video/x-raw,format=I420"
                    " ! filesink location=" + ref),
              0);
    const std::vector<Bytes> packets = ReadRtpStream(rtp);
    std::vector<bool> marker;
    for (const Bytes& p : packets) marker.push_back(p.size() > 1 && (p[1] & 0x80));
    MediaChannel ch;
    ASSERT_TRUE(InitVideo(&ch, nullptr, 0));
    std::vector<std::string> got;
    EXPECT_TRUE(PushAndHash(ch, packets, VIDEO_UNIT_RTP, marker, got)) << c.name;
    const std::vector<std::string> expected = RawFrameMd5(ReadFile(ref), 320 * 240 * 3 / 2);
    EXPECT_EQ(expected.size(), 30u) << c.name;
    EXPECT_EQ(got, expected) << c.name;
  }
}

}  // namespace

namespace {

TEST(MediaChannelPeer, RefusedPacketAfterAFrameMarksTheFrameForDrawingAgain) {
  const std::string base = MakeClip(Recipe("baseline"));
  const Clip clip = ReadClip(base + ".mp4");
  std::atomic<int> errors{0};
  win32_testing::SetDebugSink([&](const std::string& line) { errors += line == "video decoder error\n"; });
  MediaChannel ch;
  ASSERT_TRUE(InitVideo(&ch, clip.config.data(), static_cast<int32_t>(clip.config.size())));
  std::vector<std::string> got;
  ASSERT_TRUE(PushAndHash(ch, clip.packets, VIDEO_UNIT_AVCC, AllTrue(clip.packets.size()), got));
  ch.LockDecoder();
  ch.frameDirty = 0;  // drawn
  ch.UnlockDecoder();
  // A 4-byte length the decoder takes for length-prefixed data, then a length past the end:
  // the decoder refuses the packet.
  const Bytes bad = {0, 0, 0, 5, 0x09, 0xF0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x41, 0x9A};
  PushVideo(&ch, bad.data(), static_cast<uint32_t>(bad.size()), VIDEO_UNIT_ANNEXB);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (errors == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  win32_testing::SetDebugSink(nullptr);
  ASSERT_EQ(errors, 1);
  EXPECT_EQ(ch.frameDirty, 1);
  EXPECT_EQ(CurrentMd5(ch), got.back());
}

TEST(MediaChannelAudio, InitAudioCreatesTheAacDecoderOnce) {
  MediaChannel ch;
  EXPECT_FALSE(ch.audioReady);
  EXPECT_EQ(ch.audioFrameSamples, 1024);
  EXPECT_EQ(ch.audioSampleRate, 48000);
  InitAudio(&ch);
  ASSERT_TRUE(ch.audioReady);
  AVCodecContext* const first = ch.audioContext.get();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(avcodec_is_open(first));
  EXPECT_EQ(ch.resamplerFormat, -1);
  InitAudio(&ch);
  EXPECT_EQ(ch.audioContext.get(), first);
  ch.SetAudioFormat(960, 44100);
  EXPECT_EQ(ch.audioFrameSamples, 960);
  EXPECT_EQ(ch.audioSampleRate, 44100);
  const uint8_t block[3] = {1, 2, 3};
  ch.PushAudioBlock(block, 3);
  ch.PushAudioBlock(block, 0);
  EXPECT_EQ(fifo_count(&ch.audioBlocks), 1);
  ch.FlushAudioBlocks();
  EXPECT_EQ(fifo_count(&ch.audioBlocks), 0);
}

}  // namespace

namespace {

TEST(MediaChannelPeer, FfmpegRtpPacketsOfMultiSlicePicturesDecodeToTheFramesOfFfmpeg) {
  const std::string base = MakeClip(Recipe("slices"));
  ASSERT_FALSE(base.empty());
  const std::vector<Bytes> packets = FfmpegRtpPackets(base + ".264", 600);
  ASSERT_FALSE(packets.empty());
  std::vector<bool> marker;
  for (const Bytes& p : packets) marker.push_back(p.size() > 1 && (p[1] & 0x80));
  MediaChannel ch;
  ASSERT_TRUE(InitVideo(&ch, nullptr, 0));
  std::vector<std::string> got;
  EXPECT_TRUE(PushAndHash(ch, packets, VIDEO_UNIT_RTP, marker, got));
  EXPECT_EQ(got, FfmpegFrameMd5(base + ".264"));
}

}  // namespace

// ---- a lost or cut slice of a pulled stream -------------------------------------------

namespace {

constexpr int kLossPictures = 90;  // key frames at 0, 30 and 60
constexpr int kLost = 35;          // the picture that loses a slice, between two key frames
constexpr int kLossWidth = 320, kLossHeight = 240;

// A 3 s clip of moving test pictures, Annex-B, a key frame every 30 pictures, no B-frames.
std::string MakeLossClip(const std::string& dir, const std::string& name, const std::string& args) {
  const std::string path = dir + "/" + name + ".264";
  const int made = Shell("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=" + std::to_string(kLossWidth) +
                         "x" + std::to_string(kLossHeight) + ":rate=30 -frames:v " + std::to_string(kLossPictures) +
                         " -c:v libx264 -preset ultrafast -bf 0 -g 30 -pix_fmt yuv420p " + args + " " + path);
  return made == 0 ? path : "";
}

// One NAL unit as a pull hands it over (a start code in front), with the picture it
// belongs to (parameter sets and SEI belong to the picture after them).
struct PullUnit {
  Bytes bytes;
  int picture = 0;
  bool slice = false;
  bool first = false;  // first_mb_in_slice 0: the picture's first slice
  bool last = false;   // the picture's last slice
};

std::vector<PullUnit> PullUnits(const std::string& path) {
  std::vector<PullUnit> units;
  int picture = -1;
  for (const Bytes& nal : SplitAnnexB(ReadFile(path))) {
    PullUnit u;
    u.bytes = {0, 0, 0, 1};
    u.bytes.insert(u.bytes.end(), nal.begin(), nal.end());
    u.slice = (nal[0] & 31) == 1 || (nal[0] & 31) == 5;
    u.first = u.slice && nal.size() > 1 && (nal[1] & 0x80);
    picture += u.first;
    u.picture = picture;
    units.push_back(u);
  }
  for (size_t i = units.size(); i-- > 0;) {
    if (!units[i].slice && i + 1 < units.size()) units[i].picture = units[i + 1].picture;
    units[i].last = units[i].slice && (i + 1 == units.size() || units[i + 1].picture != units[i].picture);
  }
  return units;
}

// The mean absolute difference of the current frame's luma from a picture of `yuv`
// (ffmpeg's 4:2:0 pictures one after the other).
double LumaDistance(MediaChannel& ch, const Bytes& yuv, int picture) {
  const size_t size = size_t(kLossWidth) * kLossHeight, stride = size * 3 / 2;
  if (yuv.size() < (picture + 1) * stride) return 1e9;
  ch.LockDecoder();
  const AVFrame* f = ch.currentFrame;
  double sum = 1e9;
  if (f && f->width == kLossWidth && f->height == kLossHeight) {
    sum = 0;
    for (int y = 0; y < kLossHeight; ++y)
      for (int x = 0; x < kLossWidth; ++x)
        sum += std::abs(int(f->data[0][y * f->linesize[0] + x]) - int(yuv[picture * stride + y * kLossWidth + x]));
  }
  ch.UnlockDecoder();
  return sum / size;
}

bool WaitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Holds a channel's decoder thread where its decoder takes the buffer of a new picture, as
// a decoder still busy with that picture's first slice: it takes no unit meanwhile, and
// what is pushed stays queued. The decoder thread decodes without any lock of the channel,
// so no lock of the test can hold it.
class PictureStartHold {
 public:
  // Call while the decoder is between pictures (the picture before came out): the decoder
  // thread reads the hook only after it takes the next unit from the queue.
  explicit PictureStartHold(AVCodecContext* decoder) : decoder_(decoder) {
    ThreadGate::Close();
    decoder_->get_buffer2 = &Hold;
  }
  ~PictureStartHold() { Release(); }
  PictureStartHold(const PictureStartHold&) = delete;
  PictureStartHold& operator=(const PictureStartHold&) = delete;
  bool WaitHeld() { return ThreadGate::WaitHeld(); }
  // The decoder goes on; later pictures take their buffers as before.
  // Once only: by then the decoder may read the hook again.
  void Release() {
    if (released_) return;
    released_ = true;
    decoder_->get_buffer2 = avcodec_default_get_buffer2;
    ThreadGate::Open();
  }

 private:
  static int Hold(AVCodecContext* decoder, AVFrame* frame, int flags) {
    ThreadGate::Wait();
    return avcodec_default_get_buffer2(decoder, frame, flags);
  }
  AVCodecContext* decoder_;
  bool released_ = false;
};

// How a source packs a pull's NAL units into the packets it hands over.
enum class Packing {
  kNalUnit,      // one NAL unit a packet
  kAccessUnit,   // one access unit a packet (FFmpeg's RTSP reader; led by a delimiter when the stream has them)
  kSlicePairs,   // at most two slices a packet, the units before a picture's first slice with it
};

const char* PackingName(Packing p) {
  switch (p) {
    case Packing::kNalUnit: return "one NAL unit a packet";
    case Packing::kAccessUnit: return "one access unit a packet";
    case Packing::kSlicePairs: return "two slices a packet";
  }
  return "?";
}

// Units packed as `packing` packs them: each packet with the picture of its slices, and
// whether it holds that picture's first slice and its last.
std::vector<PullUnit> Pack(const std::vector<PullUnit>& units, Packing packing) {
  if (packing == Packing::kNalUnit) return units;
  std::vector<PullUnit> packets;
  int slicesInPacket = 0;
  for (size_t i = 0; i < units.size(); ++i) {
    const PullUnit& u = units[i];
    const bool newPicture = i == 0 || u.picture != units[i - 1].picture;
    if (newPicture || (packing == Packing::kSlicePairs && u.slice && slicesInPacket == 2)) {
      packets.push_back(PullUnit{{}, u.picture});
      slicesInPacket = 0;
    }
    PullUnit& p = packets.back();
    p.bytes.insert(p.bytes.end(), u.bytes.begin(), u.bytes.end());
    p.slice = p.slice || u.slice;
    p.first = p.first || u.first;
    p.last = p.last || u.last;
    slicesInPacket += u.slice;
  }
  return packets;
}

// A pull channel's stream with one slice lost or cut: every picture after the damaged one
// comes out, close to ffmpeg's picture of the whole stream (its lost rows concealed from
// the pictures before), and from the next key frame on equal to it. The tile never
// freezes, and no frame of delay comes with it: each picture is there once its last slice
// is given. So whatever the packing of the units into packets, with or without delimiters.
TEST(MediaChannelPeer, PulledPicturesAfterALostOrCutSliceComeOut) {
  const std::string dir = FixtureDir("media_channel_slice_loss");
  // Three slices a picture: the 64 units an overflow drops then end inside a picture
  // whose frame number differs from the one left open (with four they span 16 pictures,
  // and the decoder takes the slices after the cut as the open picture's rest).
  const std::string sliced = MakeLossClip(dir, "sliced", "-x264-params slices=3");
  // The same with each access unit begun by a delimiter, as most cameras' and many
  // servers' encoders send them.
  const std::string delimited = MakeLossClip(dir, "delimited", "-x264-params slices=3:aud=1");
  // One slice a picture, begun by a delimiter.
  const std::string whole = MakeLossClip(dir, "whole", "-x264-params aud=1");
  ASSERT_FALSE(sliced.empty());
  ASSERT_FALSE(delimited.empty());
  ASSERT_FALSE(whole.empty());
  enum Loss { kNone, kLastSlice, kMiddleSlice, kFragment, kOverflow };
  struct Case {
    const char* name;
    const std::string& clip;
    Loss loss;
  };
  // Each case on its own: a case that fails does not keep the others from running.
  const auto run = [&](const Case& c, Packing packing) {
    std::vector<PullUnit> units = PullUnits(c.clip);
    std::vector<int> slicesOfLost;
    for (size_t i = 0; i < units.size(); ++i)
      if (units[i].slice && units[i].picture == kLost) slicesOfLost.push_back(int(i));
    ASSERT_EQ(slicesOfLost.size(), &c.clip == &whole ? 1u : 3u);
    ASSERT_EQ(units.back().picture, kLossPictures - 1);
    // ffmpeg's pictures of the whole stream.
    const std::string raw = Capture("ffmpeg -nostdin -v error -i " + c.clip + " -f rawvideo -pix_fmt yuv420p -");
    const Bytes yuv(raw.begin(), raw.end());
    ASSERT_EQ(yuv.size(), size_t(kLossPictures) * kLossWidth * kLossHeight * 3 / 2);

    // The damage.
    bool lastOfLostGivesFrame = true;
    if (c.loss == kLastSlice) {
      units.erase(units.begin() + slicesOfLost.back());
      lastOfLostGivesFrame = false;
    } else if (c.loss == kMiddleSlice) {
      units.erase(units.begin() + slicesOfLost[1]);  // the picture still ends: concealed
    } else if (c.loss == kFragment) {
      Bytes& b = units[size_t(slicesOfLost[0])].bytes;
      b.erase(b.begin() + long(b.size() / 3), b.begin() + long(2 * b.size() / 3));
      lastOfLostGivesFrame = false;
    }
    const std::vector<PullUnit> packets = Pack(units, packing);

    MediaChannel ch;
    ch.packetsEndInsidePictures = true;
    ASSERT_TRUE(InitVideo(&ch, nullptr, 0));
    uint32_t frames = 0;
    int cutPicture = -1;  // the picture the overflow cut into
    std::vector<double> distance(kLossPictures, -1);
    for (size_t i = 0; i < packets.size(); ++i) {
      const PullUnit& u = packets[i];
      if (c.loss == kOverflow && u.picture == kLost && u.first) {
        // The decoder thread takes the picture's first slice and is held in its decode;
        // the queue fills behind it and overflows inside a later picture.
        AVCodecContext* decoder = WaitForDecoder(ch);
        ASSERT_NE(decoder, nullptr);
        PictureStartHold hold(decoder);
        PushVideo(&ch, u.bytes.data(), uint32_t(u.bytes.size()), VIDEO_UNIT_ANNEXB);
        ASSERT_TRUE(hold.WaitHeld());
        ASSERT_EQ(fifo_count(&ch.packetQueue), 0);
        for (++i; i < packets.size(); ++i) {
          const int32_t before = fifo_count(&ch.packetQueue);
          PushVideo(&ch, packets[i].bytes.data(), uint32_t(packets[i].bytes.size()), VIDEO_UNIT_ANNEXB);
          if (fifo_count(&ch.packetQueue) <= before) break;
        }
        hold.Release();
        ASSERT_LT(i, packets.size());
        ASSERT_FALSE(packets[i].first) << "the overflow must cut into a picture";
        cutPicture = packets[i].picture;
        continue;
      }
      const bool givesFrame = u.last && (cutPicture < 0 || u.picture > cutPicture) &&
                              (u.picture != kLost || lastOfLostGivesFrame);
      PushVideo(&ch, u.bytes.data(), uint32_t(u.bytes.size()), VIDEO_UNIT_ANNEXB);
      if (!givesFrame) continue;
      ASSERT_TRUE(WaitUntil([&] { return ch.framesSinceOpen > frames; })) << "no picture " << u.picture;
      ++frames;
      distance[size_t(u.picture)] = LumaDistance(ch, yuv, u.picture);
    }
    // No picture came out but those waited for (the damaged one makes none, or a concealed one).
    ASSERT_TRUE(WaitUntil([&] { return fifo_count(&ch.packetQueue) == 0; }));
    ReleaseVideo(&ch);
    EXPECT_EQ(ch.framesSinceOpen, frames);
    const int resumed = c.loss == kOverflow ? cutPicture + 1 : kLost + 1;
    for (int p = 0; p < kLossPictures; ++p) {
      if (p >= kLost && p < resumed) continue;
      if (p == kLost && !lastOfLostGivesFrame) continue;
      if (c.loss == kNone || p < kLost || p >= 60)
        EXPECT_EQ(distance[size_t(p)], 0.0) << "picture " << p;
      else
        EXPECT_LT(distance[size_t(p)], 12.0) << "picture " << p;  // a grey picture is about 70 away
    }
  };
  const Case cases[] = {
      {"whole stream", sliced, kNone},
      {"whole stream with delimiters", delimited, kNone},
      {"last slice lost", sliced, kLastSlice},
      {"last slice lost, delimiters", delimited, kLastSlice},
      {"middle slice lost", sliced, kMiddleSlice},
      {"middle slice lost, delimiters", delimited, kMiddleSlice},
      {"fragment of a one-slice picture lost", whole, kFragment},
      {"cut at a queue overflow", sliced, kOverflow},
  };
  for (const Case& c : cases) {
    for (const Packing packing : {Packing::kNalUnit, Packing::kAccessUnit, Packing::kSlicePairs}) {
      // An overflow cuts into a picture only when packets end inside pictures; a picture
      // of one slice packs alike two slices a packet and whole.
      if (c.loss == kOverflow && packing != Packing::kNalUnit) continue;
      if (&c.clip == &whole && packing == Packing::kSlicePairs) continue;
      SCOPED_TRACE(std::string(c.name) + ", " + PackingName(packing));
      run(c, packing);
    }
  }
}

// The way a pull channel ends a picture left open rests on FFmpeg reading the chunks flag
// at every packet of an open decoder, which it does not document: one packet without the
// flag ends the open picture, and the slices after it decode with the flag set again.
TEST(MediaChannelPeer, FfmpegReadsTheChunksFlagAtEveryPacket) {
  const std::string dir = FixtureDir("media_channel_chunks_flag");
  const std::string clip = MakeLossClip(dir, "sliced", "-x264-params slices=4");
  ASSERT_FALSE(clip.empty());
  const std::vector<PullUnit> units = PullUnits(clip);
  // Whether picture 2 comes out when the last slice of picture 1 is lost, with and
  // without an access-unit delimiter sent without the flag before picture 2.
  for (const bool endPicture : {false, true}) {
    SCOPED_TRACE(endPicture ? "ended" : "left open");
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContextPtr ctx(avcodec_alloc_context3(codec));
    ctx->flags2 |= AV_CODEC_FLAG2_CHUNKS;
    ctx->thread_type = FF_THREAD_SLICE;
    ASSERT_EQ(avcodec_open2(ctx.get(), codec, nullptr), 0);
    AVPacketPtr pkt(av_packet_alloc());
    AVFramePtr frame(av_frame_alloc());
    const auto send = [&](const Bytes& b) {
      av_new_packet(pkt.get(), int(b.size()));
      std::memcpy(pkt->data, b.data(), b.size());
      avcodec_send_packet(ctx.get(), pkt.get());
      av_packet_unref(pkt.get());
      int got = 0;
      while (avcodec_receive_frame(ctx.get(), frame.get()) == 0) ++got;
      return got;
    };
    std::map<int, int> pictures;
    for (const PullUnit& u : units) {
      if (u.picture > 2) break;
      if (u.picture == 1 && u.last) continue;
      if (endPicture && u.picture == 2 && u.first) {
        ctx->flags2 &= ~AV_CODEC_FLAG2_CHUNKS;
        EXPECT_EQ(send({0, 0, 0, 1, 9, 0xF0}), 0);
        ctx->flags2 |= AV_CODEC_FLAG2_CHUNKS;
      }
      pictures[u.picture] += send(u.bytes);
    }
    EXPECT_EQ(pictures[0], 1);
    EXPECT_EQ(pictures[1], 0);
    EXPECT_EQ(pictures[2], endPicture ? 1 : 0);
  }
}

}  // namespace
