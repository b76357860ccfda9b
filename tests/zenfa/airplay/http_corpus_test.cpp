// Requests recorded from real clients (curl, python3 http.client, ffmpeg, ffprobe,
// gst-launch rtspsrc; see requests/record.py) and hand-written receiver requests:
// every split of every request must parse exactly as the whole request does.
#include "parser_collector.h"
#include "request_corpus.h"
#include "zenfa/airplay/http_request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace {

// What an independent reading of the text says the request holds.
struct Expected {
  // Headers keep their order and duplicates as name and value pairs, with leading blanks dropped
  // from each value; body holds the decoded body, its chunks joined when the transfer encoding is
  // chunked.
  std::string method, uri, body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Reads a request without a parser. Line ends are bare LF only when the text has no CRLF at all,
// the head ends at the first blank line, and a line that starts with a space or tab joins the
// previous header's value after one space. Each corpus file must have a blank line after its head
// and a colon in every unfolded header line.
Expected ReadPlainly(const std::string& bytes) {
  Expected e;
  bool lf = bytes.find("\r\n") == std::string::npos;
  const std::string eol = lf ? "\n" : "\r\n";
  size_t headEnd = bytes.find(eol + eol);
  std::string head = bytes.substr(0, headEnd);
  // The body starts past both line ends, for example 4 bytes after the head for CRLF and 2 for LF.
  std::string rest = bytes.substr(headEnd + 2 * eol.size());
  std::vector<std::string> lines;
  // The loop runs while at <= size so that the last line, which has no line end after it, is still
  // taken; a head of "A\r\nB" gives "A" and then "B", with at moving from 0 to 3 to 7.
  for (size_t at = 0; at <= head.size();) {
    size_t next = head.find(eol, at);
    if (next == std::string::npos) next = head.size();
    lines.push_back(head.substr(at, next - at));
    at = next + eol.size();
  }
  std::istringstream first(lines[0]);
  first >> e.method >> e.uri;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (l[0] == ' ' || l[0] == '\t') {  // a folded line
      e.headers.back().second += " " + l.substr(l.find_first_not_of(" \t"));
      continue;
    }
    size_t colon = l.find(':');
    size_t value = l.find_first_not_of(" \t", colon + 1);
    e.headers.emplace_back(l.substr(0, colon), value == std::string::npos ? "" : l.substr(value));
  }
  bool chunked = false;
  for (const auto& h : e.headers)
    if (h.first == "Transfer-Encoding" && h.second == "chunked") chunked = true;
  if (!chunked) {
    e.body = rest;
  } else {
    // Each chunk is a hex size line, that many bytes and a CRLF, found by CRLF even in an LF
    // request, and a zero size ends the body. For "5\r\nhello\r\n0\r\n\r\n" the body is "hello"
    // and at moves from 0 to 10.
    for (size_t at = 0;;) {
      size_t line = rest.find("\r\n", at);
      size_t size = std::stoul(rest.substr(at, line - at), nullptr, 16);
      if (size == 0) break;
      e.body += rest.substr(line + 2, size);
      at = line + 2 + size + 2;
    }
  }
  return e;
}

// Holds everything one parse shows and is compared whole with the defaulted ==, so a split that
// changes any field, lookup, consumed count or flag fails.
struct Seen {
  std::string method, uri, body;
  std::vector<std::string> lookups;  // header values found by name, in header order
  int consumed = 0;
  bool done = false, failed = false;
  bool operator==(const Seen&) const = default;
};

// Feeds the bytes in consecutive pieces ending at each ascending cut, with the last piece running
// to the end, so an empty cut list feeds the request whole. It sums the consumed counts, then
// looks up every header name of e in order, recording "<missing>" when a lookup gives null.
Seen ParseInPieces(const std::string& bytes, const Expected& e, const std::vector<size_t>& cuts) {
  Seen s;
  http_request* r = http_request_create();
  size_t at = 0;
  for (size_t i = 0; i <= cuts.size(); ++i) {
    size_t to = i < cuts.size() ? cuts[i] : bytes.size();
    s.consumed += http_request_feed(r, bytes.data() + at, int(to - at));
    at = to;
  }
  s.done = http_request_done(r);
  s.failed = http_request_failed(r);
  if (const char* m = http_request_method(r)) s.method = m;
  if (const char* u = http_request_uri(r)) s.uri = u;
  int length = 0;
  if (const char* b = http_request_body(r, &length)) s.body.assign(b, size_t(length));
  for (const auto& h : e.headers) {
    const char* v = http_request_header(r, h.first.c_str());
    s.lookups.push_back(v ? v : "<missing>");
  }
  http_request_free(r);
  return s;
}

// Checks by file-name prefix that every client has at least one file, and reports the prefix that
// has none.
TEST(RequestCorpus, HoldsRequestsOfEveryClient) {
  auto corpus = LoadRequestCorpus();
  const char* clients[] = {"curl-", "python-http-", "ffmpeg-rtsp-publish-", "ffprobe-rtsp-", "gst-rtspsrc-",
                           "handwritten-"};
  for (const char* client : clients) {
    EXPECT_TRUE(std::any_of(corpus.begin(), corpus.end(),
                            [&](const CorpusFile& f) { return f.name.rfind(client, 0) == 0; }))
        << client;
  }
}

TEST(RequestCorpus, WholeRequestsParseAsTheyRead) {
  for (const auto& file : LoadRequestCorpus()) {
    Expected e = ReadPlainly(file.bytes);
    Seen s = ParseInPieces(file.bytes, e, {});
    EXPECT_TRUE(s.done) << file.name;
    EXPECT_FALSE(s.failed) << file.name;
    EXPECT_EQ(s.consumed, int(file.bytes.size())) << file.name;
    EXPECT_EQ(s.method, e.method) << file.name;
    EXPECT_EQ(s.uri, e.uri) << file.name;
    EXPECT_EQ(s.body, e.body) << file.name;
    // Lookups give the first header of a name.
    for (size_t i = 0; i < e.headers.size(); ++i) {
      std::string first;
      for (const auto& h : e.headers)
        if (h.first == e.headers[i].first) {
          first = h.second;
          break;
        }
      EXPECT_EQ(s.lookups[i], first) << file.name << " " << e.headers[i].first;
    }
    // The second parser must finish exactly one message and give the same header pairs as the
    // plain reading, with folded values joined and duplicates kept.
    ParserCollector c;
    c.Feed(file.bytes);
    ASSERT_EQ(c.completed, 1) << file.name;
    EXPECT_EQ(c.Message().headers, e.headers) << file.name;
  }
}

TEST(RequestCorpus, EverySplitPointGivesTheSameRequest) {
  for (const auto& file : LoadRequestCorpus()) {
    Expected e = ReadPlainly(file.bytes);
    Seen whole = ParseInPieces(file.bytes, e, {});
    ParserCollector wholeCollector;
    wholeCollector.Feed(file.bytes);
    // Every boundary from 1 to size - 1 is tried, including the one inside each CRLF pair, and
    // both parsers must agree with their whole-request results.
    for (size_t cut = 1; cut < file.bytes.size(); ++cut) {
      Seen split = ParseInPieces(file.bytes, e, {cut});
      ASSERT_EQ(split, whole) << file.name << " cut at " << cut;
      ParserCollector c;
      c.Feed(file.bytes.substr(0, cut));
      c.Feed(file.bytes.substr(cut));
      ASSERT_EQ(c.completed, 1) << file.name << " cut at " << cut;
      ASSERT_EQ(c.Message().headers, wholeCollector.Message().headers) << file.name << " cut at " << cut;
      ASSERT_EQ(c.Message().url, wholeCollector.Message().url) << file.name << " cut at " << cut;
      ASSERT_EQ(c.Message().body, wholeCollector.Message().body) << file.name << " cut at " << cut;
    }
    // One byte at a time.
    std::vector<size_t> everyByte;
    for (size_t cut = 1; cut < file.bytes.size(); ++cut) everyByte.push_back(cut);
    EXPECT_EQ(ParseInPieces(file.bytes, e, everyByte), whole) << file.name;
  }
}

// Reads a connection's byte stream the way the connection server does: fragments of
// at most 1,024 bytes, requests carried over from one fragment to the next by the
// consumed count, interleaved "$" frames taken out between requests.
TEST(RequestCorpus, PipelinedRequestsAndFramesAreCarriedOverBetweenFragments) {
  auto corpus = LoadRequestCorpus();
  std::string stream;
  std::vector<std::string> expectedOrder;
  // Every third file (indexes 0, 3, 6 and so on) is followed by a frame on channel 2 whose length
  // bytes 0x01 0x00 give 256 bytes of the file index, and expectedOrder lists methods and "$" in
  // stream order.
  for (size_t i = 0; i < corpus.size(); ++i) {
    stream += corpus[i].bytes;
    expectedOrder.push_back(ReadPlainly(corpus[i].bytes).method);
    if (i % 3 == 0) {
      std::string frame("$\x02\x01\x00", 4);
      frame += std::string(256, char(i));
      stream += frame;
      expectedOrder.push_back("$");
    }
  }
  for (size_t fragmentSize : {size_t(4), size_t(37), size_t(1024)}) {
    std::vector<std::string> order;
    std::string pending;
    http_request* request = nullptr;
    // The loop keeps going after the stream is used up while bytes are still pending, because one
    // fragment can hold several requests and frames.
    for (size_t at = 0; at < stream.size() || !pending.empty();) {
      size_t n = std::min(fragmentSize, stream.size() - at);
      pending += stream.substr(at, n);
      at += n;
      bool progress = true;
      while (!pending.empty() && progress) {
        progress = false;
        // A "$" starts a frame only between requests; while a request is open, the "$" is fed to
        // the parser as part of that request.
        if (!request && pending[0] == '$') {
          if (pending.size() < 4) break;
          size_t length = (size_t(uint8_t(pending[2])) << 8) | uint8_t(pending[3]);
          // An incomplete frame waits for more bytes; the 256-byte frame needs 260 pending bytes.
          if (pending.size() < 4 + length) break;
          order.push_back("$");
          pending.erase(0, 4 + length);
          progress = true;
          continue;
        }
        if (!request) request = http_request_create();
        int used = http_request_feed(request, pending.data(), int(pending.size()));
        ASSERT_FALSE(http_request_failed(request)) << http_request_error_name(request);
        // Only the bytes the request used are erased, so the rest of a pipelined fragment begins
        // the next request or frame.
        pending.erase(0, size_t(used));
        if (http_request_done(request)) {
          order.push_back(http_request_method(request));
          http_request_free(request);
          request = nullptr;
          progress = true;
        }
      }
      // The loop stops once nothing was added and nothing came out, so leftover bytes that never
      // complete cannot keep it spinning.
      if (n == 0 && !progress) break;
    }
    http_request_free(request);
    EXPECT_EQ(order, expectedOrder) << "fragments of " << fragmentSize;
  }
}

}  // namespace
