// The two framing readers fed without sockets: every way of cutting a stream into pieces
// gives the same frames and requests.
#include "zenfa/airplay/http_framing.h"
#include "zenfa/airplay/http_request.h"

#include "zenfa/airplay/wire_bytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using wire_bytes::Frame;
using wire_bytes::MirrorHeader;
using wire_bytes::Pattern;

using namespace std::string_literals;

struct MirrorEvent {
  int result;
  int type;
  std::string payload;
  bool operator==(const MirrorEvent&) const = default;
};

// Feeds the stream in pieces of the given size; every event the reader reports.
std::vector<MirrorEvent> FeedMirror(const std::string& stream, size_t piece) {
  mirror_reader reader;
  mirror_reader_init(&reader);
  std::vector<MirrorEvent> events;
  for (size_t pos = 0; pos < stream.size();) {
    size_t length = std::min(piece, stream.size() - pos);
    size_t done = 0;
    while (done < length) {
      size_t used = 0;
      mirror_frame frame{};
      int result = mirror_reader_feed(&reader, reinterpret_cast<const unsigned char*>(stream.data() + pos + done),
                                      length - done, &used, &frame);
      done += used;
      if (result == MIRROR_FRAME) {
        EXPECT_EQ(frame.payload[frame.size], 0) << "the byte after the payload";
        events.push_back({result, frame.type, std::string(reinterpret_cast<char*>(frame.payload), frame.size)});
      } else if (result != MIRROR_MORE) {
        events.push_back({result, -1, {}});
        if (result == MIRROR_TOO_LARGE) {
          mirror_reader_clear(&reader);
          return events;
        }
      }
    }
    pos += length;
  }
  mirror_reader_clear(&reader);
  return events;
}

TEST(MirrorFraming, FramesComeOutTheSameWhateverThePieces) {
  std::string config = Pattern(40, 1), video = Pattern(70000, 2), unknown = Pattern(10, 3);
  std::string stream = MirrorHeader(40, 1) + config + MirrorHeader(70000, 0) + video + MirrorHeader(0, 0) +
                       MirrorHeader(10, 7) + unknown + MirrorHeader(1, 0) + "x";
  std::vector<MirrorEvent> expected = {
      {MIRROR_FRAME, 1, config}, {MIRROR_FRAME, 0, video}, {MIRROR_SKIPPED, -1, {}},
      {MIRROR_FRAME, 7, unknown}, {MIRROR_FRAME, 0, "x"}};
  for (size_t piece : {size_t(1), size_t(3), size_t(127), size_t(128), size_t(129), size_t(32768), stream.size()}) {
    EXPECT_EQ(FeedMirror(stream, piece), expected) << "pieces of " << piece;
  }
}

TEST(MirrorFraming, PayloadSizeLimits) {
  struct Case {
    uint32_t size;
    int result;
  };
  const Case cases[] = {
      {MIRROR_MAX_PAYLOAD, MIRROR_FRAME},          // 4,194,304: the largest frame
      {MIRROR_MAX_PAYLOAD + 1, MIRROR_TOO_LARGE},  // framing is lost: the stream ends
      {0xFFFFFFFFu, MIRROR_TOO_LARGE},
  };
  for (const auto& c : cases) {
    std::string stream = MirrorHeader(c.size, 0);
    if (c.result == MIRROR_FRAME) stream += Pattern(c.size, 4);
    auto events = FeedMirror(stream, 65536);
    ASSERT_EQ(events.size(), 1u) << c.size;
    EXPECT_EQ(events[0].result, c.result) << c.size;
    if (c.result == MIRROR_FRAME) EXPECT_EQ(events[0].payload.size(), c.size);
  }
}

TEST(MirrorFraming, SpaceNeverReachesIntoTheNextFrame) {
  mirror_reader reader;
  mirror_reader_init(&reader);
  uint32_t wanted = 0;
  mirror_reader_space(&reader, &wanted);
  EXPECT_EQ(wanted, 128u);
  std::string header = MirrorHeader(300, 0);
  size_t used = 0;
  mirror_frame frame{};
  EXPECT_EQ(mirror_reader_feed(&reader, reinterpret_cast<const unsigned char*>(header.data()), 100, &used, &frame),
            MIRROR_MORE);
  mirror_reader_space(&reader, &wanted);
  EXPECT_EQ(wanted, 28u);
  mirror_reader_feed(&reader, reinterpret_cast<const unsigned char*>(header.data() + 100), 28, &used, &frame);
  EXPECT_TRUE(mirror_reader_in_payload(&reader));
  EXPECT_EQ(mirror_reader_space(&reader, &wanted), reader.frame);
  EXPECT_EQ(wanted, 300u);
  mirror_reader_clear(&reader);
}

// The frame space is made when a payload begins, as large as that payload and its zero
// byte (grown for a larger one), not the largest frame's up front; a connection that
// sends only headers so far holds none.
TEST(MirrorFraming, FrameSpaceFollowsThePayloadsAnnounced) {
  mirror_reader reader;
  mirror_reader_init(&reader);
  struct Step {
    std::string bytes;
    uint32_t capacity;
  };
  const Step steps[] = {
      {MirrorHeader(0, 0), 0},                               // an empty header needs no space
      {MirrorHeader(1000, 0).substr(0, 100), 0},             // nor does part of a header
      {MirrorHeader(1000, 0).substr(100), 1001},             // the payload begins
      {Pattern(1000, 1) + MirrorHeader(10, 0) + "abcdefghij", 1001},  // smaller ones fit
      {MirrorHeader(1500, 0), 2002},                         // a larger one: twofold
      {Pattern(1500, 2) + MirrorHeader(MIRROR_MAX_PAYLOAD, 0), MIRROR_MAX_PAYLOAD + 1},
  };
  for (const auto& step : steps) {
    for (size_t pos = 0; pos < step.bytes.size();) {
      size_t used = 0;
      mirror_frame frame{};
      ASSERT_GE(mirror_reader_feed(&reader, reinterpret_cast<const unsigned char*>(step.bytes.data() + pos),
                                   step.bytes.size() - pos, &used, &frame),
                0);
      pos += used;
    }
    EXPECT_EQ(reader.frame_capacity, step.capacity);
  }
  mirror_reader_clear(&reader);
}

// ---- request connections ----------------------------------------------------------------

// What a request reader reported, as text: "R:METHOD uri body", "F:channel:length:data",
// "E:fragment".
struct Recorder {
  std::vector<std::string> events;
  int onError = REQUEST_KEEP_FAILED;
  static int Frame(void* context, int channel, unsigned char* data, uint32_t length) {
    static_cast<Recorder*>(context)->events.push_back(
        "F:" + std::to_string(channel) + ":" + std::to_string(length) + ":" +
        std::string(reinterpret_cast<char*>(data), std::min<uint32_t>(length, 8)));
    return REQUEST_GO_ON;
  }
  static int Request(void* context, http_request* request) {
    int length = 0;
    const char* body = http_request_body(request, &length);
    static_cast<Recorder*>(context)->events.push_back(std::string("R:") + http_request_method(request) + " " +
                                                      http_request_uri(request) + " " +
                                                      std::string(body ? body : "", size_t(length)));
    return REQUEST_GO_ON;
  }
  static int Error(void* context, http_request*, const char* fragment, int length) {
    auto* r = static_cast<Recorder*>(context);
    r->events.push_back("E:" + std::string(fragment, size_t(length)));
    return r->onError;
  }
};

// Feeds the pieces in order through feed (or, with viaSpace, through space and commit);
// with release, the frame space is given back after each piece where it may be: it is
// then held exactly while a frame is being read.
std::vector<std::string> FeedRequests(const std::vector<std::string>& pieces, bool viaSpace, int onError = 0,
                                      bool release = false) {
  Recorder recorder;
  recorder.onError = onError;
  request_reader_sink sink{&recorder, Recorder::Frame, Recorder::Request, Recorder::Error};
  request_reader reader;
  request_reader_init(&reader, &sink);
  for (const auto& piece : pieces) {
    if (!viaSpace) {
      EXPECT_EQ(request_reader_feed(&reader, reinterpret_cast<const unsigned char*>(piece.data()), piece.size()), 0);
      continue;
    }
    for (size_t pos = 0; pos < piece.size();) {
      uint32_t wanted = 0;
      unsigned char* space = request_reader_space(&reader, &wanted);
      uint32_t count = uint32_t(std::min<size_t>(wanted, piece.size() - pos));
      std::memcpy(space, piece.data() + pos, count);
      EXPECT_EQ(request_reader_commit(&reader, count), 0);
      pos += count;
    }
    if (release) {
      request_reader_release_frame(&reader);
      EXPECT_EQ(reader.frame != nullptr, request_reader_in_frame(&reader) != 0);
    }
  }
  request_reader_clear(&reader);
  return recorder.events;
}

TEST(RequestFraming, RequestsAndInterleavedFramesComeOutTheSameWhateverThePieces) {
  const std::string post = "POST /p RTSP/1.0\r\nCSeq: 2\r\nContent-Length: 9\r\n\r\nab$\0\0\x01xyz"s;
  const std::string big(40000, 'q');
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"pipelined requests", "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n", {"R:GET /a ", "R:GET /b "}},
      {"frames between requests",
       "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n" + Frame(0, "rtp-0") + Frame(2, "audio") +
           "SET_PARAMETER /x RTSP/1.0\r\nCSeq: 3\r\n\r\n",
       {"R:OPTIONS * ", "F:0:5:rtp-0", "F:2:5:audio", "R:SET_PARAMETER /x "}},
      {"a $ inside a body is body", post + Frame(1, ""),
       {"R:POST /p " + std::string("ab$\0\0\x01xyz", 9), "F:1:0:"}},
      {"unsigned length", Frame(0, big), {"F:0:40000:qqqqqqqq"}},
      {"line ends between requests", "GET /a HTTP/1.1\r\n\r\n\r\n" + Frame(0, "z"), {"R:GET /a ", "F:0:1:z"}},
  };
  for (const auto& c : cases) {
    for (bool viaSpace : {false, true}) {
      // The frame space given back between pieces changes nothing that comes out.
      for (bool release : {false, true}) {
        EXPECT_EQ(FeedRequests({c.stream}, viaSpace, 0, release), c.events) << c.name << " whole";
        // Every cut into two pieces (a long stream is cut near its start and end).
        for (size_t cut = 1; cut < c.stream.size(); ++cut) {
          if (cut > 200 && cut < c.stream.size() - 200) cut = c.stream.size() - 200;
          ASSERT_EQ(FeedRequests({c.stream.substr(0, cut), c.stream.substr(cut)}, viaSpace, 0, release), c.events)
              << c.name << " cut at " << cut << (release ? ", space given back" : "");
        }
        if (c.stream.size() < 500) {
          std::vector<std::string> bytes;
          for (char ch : c.stream) bytes.emplace_back(1, ch);
          EXPECT_EQ(FeedRequests(bytes, viaSpace, 0, release), c.events) << c.name << " byte by byte";
        }
      }
    }
  }
}

TEST(RequestFraming, ParseErrorAnswersDecideWhatTheNextTextMeets) {
  const std::string bad = "GARBAGE\x01\r\n\r\n";
  const std::string good = "GET /ok HTTP/1.1\r\n\r\n";
  // Kept failed: the next text fails again, but a frame is still read between requests.
  EXPECT_EQ(FeedRequests({bad, good, Frame(0, "v"), good}, false, REQUEST_KEEP_FAILED),
            (std::vector<std::string>{"E:" + bad, "E:" + good, "F:0:1:v", "E:" + good}));
  // Started fresh: the next request parses.
  EXPECT_EQ(FeedRequests({bad, good}, false, REQUEST_START_FRESH),
            (std::vector<std::string>{"E:" + bad, "R:GET /ok "}));
}

}  // namespace
