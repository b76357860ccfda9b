/*
 * Unit tests for the request and response objects, run under GoogleTest. A request is fed bytes,
 * whole or in pieces, until it is done or has failed, and only then are its method, target,
 * headers and body read. A response is built from its status line, then headers, then one end call
 * with the body, and is read back as bytes. The Request and Response aliases free each object when
 * its test scope ends.
 */
#include "zenfa/airplay/http_request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Lets unique_ptr call the library's own free function, so a request is released however the test
// leaves, including through a failed ASSERT.
struct RequestDeleter {
  void operator()(http_request* r) const { http_request_free(r); }
};
struct ResponseDeleter {
  void operator()(http_response* r) const { http_response_free(r); }
};
using Request = std::unique_ptr<http_request, RequestDeleter>;
using Response = std::unique_ptr<http_response, ResponseDeleter>;

// Uses EXPECT because GoogleTest's ASSERT cannot stand in a function that returns a value; a
// failed create is reported and the test goes on with a null pointer.
Request NewRequest() {
  Request r(http_request_create());
  EXPECT_NE(r, nullptr);
  return r;
}

// Returns how many bytes this call took; the int cast limits one piece to INT_MAX bytes.
int Feed(const Request& r, const std::string& bytes) {
  return http_request_feed(r.get(), bytes.data(), int(bytes.size()));
}

// Copies exactly length bytes, so zero bytes inside a body survive; a null pointer gives an empty
// string.
std::string ResponseText(const Response& r) {
  int length = -1;
  const char* bytes = http_response_bytes(r.get(), &length);
  return bytes ? std::string(bytes, size_t(length)) : std::string();
}

TEST(HttpRequest, HeadersKeepEveryValueAndLookUpTheFirst) {
  Request r = NewRequest();
  Feed(r, "GET /info HTTP/1.1\r\nX-Apple: one\r\nContent-Type: text/plain\r\nX-Apple: two\r\n\r\n");
  ASSERT_TRUE(http_request_done(r.get()));
  EXPECT_STREQ(http_request_method(r.get()), "GET");
  EXPECT_STREQ(http_request_uri(r.get()), "/info");
  // Of the two X-Apple headers, the earlier value "one" is the one found.
  EXPECT_STREQ(http_request_header(r.get(), "X-Apple"), "one");
  EXPECT_EQ(http_request_header(r.get(), "content-type"), nullptr);  // names match exactly
  EXPECT_STREQ(http_request_header(r.get(), "Content-Type"), "text/plain");
  EXPECT_STREQ(http_request_header_nocase(r.get(), "content-type"), "text/plain");
  EXPECT_EQ(http_request_header(r.get(), "Missing"), nullptr);
  int length = -1;
  // With no Content-Length there is no body: a null pointer and a length of 0.
  EXPECT_EQ(http_request_body(r.get(), &length), nullptr);
  EXPECT_EQ(length, 0);
}

TEST(HttpRequest, PiecesOfNamesValuesAndTargetsAreJoined) {
  const std::string request =
      "SETUP rtsp://192.168.1.5/1234567 RTSP/1.0\r\nTransport: RTP/AVP/UDP;unicast;mode=record\r\nCSeq: 4\r\n\r\n";
  // Cut inside the target, inside a name, inside a value.
  for (size_t cut : {request.find("1234"), request.find("sport"), request.find("unicast")}) {
    Request r = NewRequest();
    // An unfinished request takes every byte it is given, so the count equals the cut.
    EXPECT_EQ(Feed(r, request.substr(0, cut)), int(cut));
    EXPECT_FALSE(http_request_done(r.get()));
    EXPECT_EQ(http_request_method(r.get()), nullptr);  // not before completion
    Feed(r, request.substr(cut));
    ASSERT_TRUE(http_request_done(r.get()));
    EXPECT_STREQ(http_request_uri(r.get()), "rtsp://192.168.1.5/1234567");
    EXPECT_STREQ(http_request_header(r.get(), "Transport"), "RTP/AVP/UDP;unicast;mode=record");
    EXPECT_STREQ(http_request_header(r.get(), "CSeq"), "4");
  }
}

// The first request is 49 bytes: a 25-byte request line, "Content-Length: 3" with its line end
// (19), the blank line (2) and "abc" (3). Whatever follows, the feed stops at byte 49.
TEST(HttpRequest, ConsumedCountLeavesTheNextRequestOrFrameToTheCaller) {
  const std::string first = "POST /feedback HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc";
  const std::string second = "GET_PARAMETER rtsp://h/s RTSP/1.0\r\nCSeq: 9\r\n\r\n";
  // Built with an explicit length because of the zero byte: "$", channel 2, a big-endian length of
  // 4, then four payload bytes.
  const std::string frame("$\x02\x00\x04wxyz", 8);
  for (const std::string& rest : {second, frame, std::string("\r\n") + second}) {
    Request r = NewRequest();
    std::string fragment = first + rest;
    EXPECT_EQ(Feed(r, fragment), int(first.size()));
    EXPECT_EQ(http_request_consumed(r.get()), int(first.size()));
    EXPECT_TRUE(http_request_done(r.get()));
    EXPECT_FALSE(http_request_failed(r.get()));
    int length = 0;
    EXPECT_EQ(std::string(http_request_body(r.get(), &length), 3), "abc");
    EXPECT_EQ(Feed(r, rest), 0);  // a complete request takes nothing more
    if (rest[0] == '$') continue;  // the interleaved reader takes it
    Request next = NewRequest();
    // In the third case the next request also takes the stray line end before its method, so the
    // count is the whole of rest.
    EXPECT_EQ(Feed(next, fragment.substr(first.size())), int(rest.size()));
    EXPECT_STREQ(http_request_method(next.get()), "GET_PARAMETER");
    EXPECT_STREQ(http_request_header(next.get(), "CSeq"), "9");
  }
}

// "volume: -11.5" is 13 bytes. The zero sits where 'G' follows in the input, so EXPECT_STREQ sees
// only those 13 bytes.
TEST(HttpRequest, BodyKeepsAHiddenZeroAfterIt) {
  const std::string text = "volume: -11.5";
  std::string request = "SET_PARAMETER rtsp://h/s RTSP/1.0\r\nContent-Length: " + std::to_string(text.size()) +
                        "\r\n\r\n" + text + "GARBAGE";
  Request r = NewRequest();
  Feed(r, request);
  int length = 0;
  const char* body = http_request_body(r.get(), &length);
  ASSERT_EQ(length, int(text.size()));
  EXPECT_EQ(body[length], '\0');
  EXPECT_STREQ(body, text.c_str());
}

TEST(HttpRequest, BodiesAboveFourMebibytesFailTheRequest) {
  struct Case {
    const char* name;
    std::string head;
    size_t bodyBytes;
    bool chunked;
    bool ok;
    const char* error;
  };
  const size_t limit = HTTP_REQUEST_MAX_BODY;
  // The limit is 4194304. A length of 4294967297 is 2^32 + 1, which would be 1 if cut to 32 bits;
  // the expected failure shows it is not cut.
  const Case cases[] = {
      {"length at the limit", "POST /x HTTP/1.1\r\nContent-Length: 4194304\r\n\r\n", limit, false, true, "HPE_OK"},
      {"length above the limit", "POST /x HTTP/1.1\r\nContent-Length: 4194305\r\n\r\n", 0, false, false,
       "HPE_CB_headers_complete"},
      {"length above four gibibytes", "POST /x HTTP/1.1\r\nContent-Length: 4294967297\r\n\r\n", 0, false, false,
       "HPE_CB_headers_complete"},
      {"chunks up to the limit", "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", limit, true, true, "HPE_OK"},
      {"chunks past the limit", "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", limit + 1, true, false,
       "HPE_CB_body"},
  };
  // Bodies go in 65536-byte pieces, so the limit is 64 pieces. Feeding stops once the request has
  // failed.
  for (const auto& k : cases) {
    Request r = NewRequest();
    Feed(r, k.head);
    std::string piece(65536, 'z');
    size_t sent = 0;
    while (sent < k.bodyBytes && !http_request_failed(r.get())) {
      size_t n = std::min(piece.size(), k.bodyBytes - sent);
      // Each piece is its own chunk with a hex size, as "10000\r\n". At limit + 1, a 65th chunk of
      // one byte ("1\r\n") crosses the limit in the body callback.
      if (k.chunked) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        Feed(r, size + piece.substr(0, n) + "\r\n");
      } else {
        Feed(r, piece.substr(0, n));
      }
      sent += n;
    }
    // The zero-size last chunk ends a chunked body, and is sent only while the request still
    // stands.
    if (k.chunked && !http_request_failed(r.get())) Feed(r, "0\r\n\r\n");
    EXPECT_STREQ(http_request_error_name(r.get()), k.error) << k.name;
    EXPECT_EQ(http_request_done(r.get()) != 0, k.ok) << k.name;
    if (k.ok) {
      int length = 0;
      const char* body = http_request_body(r.get(), &length);
      EXPECT_EQ(length, int(k.bodyBytes)) << k.name;
      EXPECT_EQ(body[length], '\0');
    } else {
      EXPECT_STREQ(http_request_error_description(r.get()), "request body larger than 4194304 bytes") << k.name;
    }
  }
}

// A failure is kept: a later, valid fragment takes no bytes and leaves the first error name as it
// was.
TEST(HttpRequest, AFailedRequestKeepsItsErrorForLaterFragments) {
  Request r = NewRequest();
  EXPECT_EQ(Feed(r, "XYZZY / RTSP/1.0\r\n"), 0);
  EXPECT_TRUE(http_request_failed(r.get()));
  EXPECT_STREQ(http_request_error_name(r.get()), "HPE_INVALID_METHOD");
  EXPECT_STREQ(http_request_error_description(r.get()), "invalid HTTP method");
  EXPECT_EQ(Feed(r, "OPTIONS * RTSP/1.0\r\n\r\n"), 0);
  EXPECT_FALSE(http_request_done(r.get()));
  EXPECT_STREQ(http_request_error_name(r.get()), "HPE_INVALID_METHOD");
}

// A hundred headers are kept, each found and printed once; the 101st fails the request
// at once, however many follow (20,000 headers once took most of a minute to collect).
TEST(HttpRequest, AHundredHeadersAreKeptAndOneMoreFailsTheRequest) {
  // Builds count headers of the form "H<i>: v<i>", each with its line end.
  auto headers = [](int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "H" + std::to_string(i) + ": v" + std::to_string(i) + "\r\n";
    return text;
  };
  {
    Request r = NewRequest();
    Feed(r, "GET /info RTSP/1.0\r\n" + headers(HTTP_REQUEST_MAX_HEADERS) + "\r\n");
    ASSERT_TRUE(http_request_done(r.get()));
    EXPECT_FALSE(http_request_too_many_headers(r.get()));
    // Looks up headers spread from the first to the 100th (H99).
    for (int i : {0, 1, 7, 8, 15, 16, 63, 64, 99})
      EXPECT_STREQ(http_request_header(r.get(), ("H" + std::to_string(i)).c_str()), ("v" + std::to_string(i)).c_str());
    testing::internal::CaptureStderr();
    http_request_print_headers(r.get());
    const std::string printed = testing::internal::GetCapturedStderr();
    // One printed line per kept header, as name, colon and value with no space.
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), HTTP_REQUEST_MAX_HEADERS);
    EXPECT_EQ(printed.substr(0, 6), "H0:v0\n");
  }
  for (int count : {HTTP_REQUEST_MAX_HEADERS + 1, 20000}) {
    Request r = NewRequest();
    const std::string head = "GET /info RTSP/1.0\r\n" + headers(count);
    const int used = Feed(r, head + "\r\n");
    EXPECT_TRUE(http_request_failed(r.get())) << count;
    EXPECT_TRUE(http_request_too_many_headers(r.get())) << count;
    // Parsing stops at the 101st header's name.
    const int hundred = int(("GET /info RTSP/1.0\r\n" + headers(HTTP_REQUEST_MAX_HEADERS)).size());
    EXPECT_GE(used, hundred) << count;
    EXPECT_LE(used, hundred + 6) << count;
    EXPECT_STREQ(http_request_error_description(r.get()), "more than 100 headers");
  }
  // Other failures are no such refusal.
  Request bad = NewRequest();
  Feed(bad, "XYZZY / RTSP/1.0\r\n");
  // The too-many-headers flag is set only by that refusal, not by other parse failures.
  EXPECT_FALSE(http_request_too_many_headers(bad.get()));
}

TEST(HttpRequest, PrintsHeadersToStandardError) {
  Request r = NewRequest();
  Feed(r, "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: AirPlay/1\r\n\r\n");
  testing::internal::CaptureStderr();
  http_request_print_headers(r.get());
  // Headers are printed in the order received, one "name:value" line each.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "CSeq:1\nUser-Agent:AirPlay/1\n");
}

TEST(HttpResponse, StatusLineHeadersAndEnd) {
  struct Case {
    const char* protocol;
    int code;
    const char* message;
    const char* body;
    int length;
    std::string expected;
  };
  const Case cases[] = {
      {"RTSP/1.0", 200, "OK", nullptr, 0, "RTSP/1.0 200 OK\r\nCSeq: 7\r\n\r\n"},
      {"HTTP/1.1", 404, "Not Found", "x", 0, "HTTP/1.1 404 Not Found\r\nCSeq: 7\r\n\r\n"},  // no Content-Length at 0
      {"HTTP/1.1", 200, "OK", "hello", 5, "HTTP/1.1 200 OK\r\nCSeq: 7\r\nContent-Length: 5\r\n\r\nhello"},
  };
  for (const auto& k : cases) {
    Response r(http_response_create(k.protocol, k.code, k.message));
    ASSERT_NE(r, nullptr);
    http_response_header(r.get(), "CSeq", "7");
    http_response_end(r.get(), k.body, k.length);
    http_response_header(r.get(), "Late", "ignored");  // headers only before the end
    EXPECT_EQ(ResponseText(r), k.expected);
    int length = 0;
    // The bytes carry a zero after their last byte, outside the returned length.
    EXPECT_EQ(http_response_bytes(r.get(), &length)[length], '\0');
  }
}

// The header block is exactly 300 bytes: a 17-byte status line, a 274-byte filler and "X-Pad: "
// with its line end (9). The Content-Length line must then start at offset 300.
TEST(HttpResponse, LargeBodyAfterHeadersIsCarriedWhole) {
  Response r(http_response_create("RTSP/1.0", 200, "OK"));
  std::string filler(300 - std::strlen("RTSP/1.0 200 OK\r\n") - std::strlen("X-Pad: \r\n"), 'p');
  http_response_header(r.get(), "X-Pad", filler.c_str());
  std::string body(5000, '\0');
  // The body is the low byte of i*7, which includes zero bytes (at i = 0, for one), so a copy that
  // stopped at a zero would fail the check.
  for (size_t i = 0; i < body.size(); ++i) body[i] = char(i * 7);
  http_response_end(r.get(), body.data(), int(body.size()));
  std::string text = ResponseText(r);
  // 300 header bytes, a 22-byte Content-Length line plus a 2-byte blank line, and 5000 body bytes.
  ASSERT_EQ(text.size(), 300 + std::strlen("Content-Length: 5000\r\n\r\n") + 5000);
  EXPECT_EQ(text.substr(text.size() - 5000), body);
  EXPECT_EQ(text.substr(300, 22), "Content-Length: 5000\r\n");
}

TEST(HttpResponse, DisconnectFlag) {
  Response r(http_response_create("RTSP/1.0", 200, "OK"));
  EXPECT_EQ(http_response_closes(r.get()), 0);
  // Any nonzero value, here 5, reads back as 1, and 0 clears the flag.
  http_response_close_after(r.get(), 5);
  EXPECT_EQ(http_response_closes(r.get()), 1);
  http_response_close_after(r.get(), 0);
  EXPECT_EQ(http_response_closes(r.get()), 0);
}

TEST(HttpObjects, NullObjectsAreIgnored) {
  http_request_free(nullptr);
  http_response_free(nullptr);
  // Feeding a null request takes no bytes, and reading its method gives null.
  EXPECT_EQ(http_request_feed(nullptr, "x", 1), 0);
  EXPECT_EQ(http_request_method(nullptr), nullptr);
}

}  // namespace
