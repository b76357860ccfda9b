#include "parser_collector.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

const char* const kMethods[] = {
    "DELETE", "GET",      "HEAD",        "POST",       "PUT",      "CONNECT",  "OPTIONS",       "TRACE",
    "COPY",   "LOCK",     "MKCOL",       "MOVE",       "PROPFIND", "PROPPATCH", "SEARCH",       "UNLOCK",
    "REPORT", "MKACTIVITY", "CHECKOUT",  "MERGE",      "M-SEARCH", "NOTIFY",   "SUBSCRIBE",     "UNSUBSCRIBE",
    "PATCH",  "PURGE",    "DESCRIBE",    "ANNOUNCE",   "SETUP",    "PLAY",     "PAUSE",         "TEARDOWN",
    "GET_PARAMETER", "SET_PARAMETER", "REDIRECT", "RECORD", "FLUSH",
};

TEST(RequestParser, EveryMethodOfTheTableParsesToItsIndex) {
  for (int i = 0; i < 37; ++i) {
    std::string target = i == HTTP_CONNECT ? "host:443" : "rtsp://10.0.0.2/stream";
    for (const char* version : {"HTTP/1.1", "RTSP/1.0"}) {
      ParserCollector c;
      std::string request = std::string(kMethods[i]) + " " + target + " " + version + "\r\nCSeq: 3\r\n\r\n";
      EXPECT_EQ(c.Feed(request), request.size()) << request;
      ASSERT_EQ(c.Error(), HPE_OK) << request << http_errno_name(c.Error());
      ASSERT_EQ(c.completed, 1) << request;
      EXPECT_EQ(c.Message().method, i) << request;
      EXPECT_STREQ(http_method_str(http_method(i)), kMethods[i]);
      EXPECT_EQ(c.Message().url, target);
    }
  }
  EXPECT_STREQ(http_method_str(http_method(37)), "<unknown>");
  EXPECT_STREQ(http_method_str(http_method(200)), "<unknown>");
}

struct MethodCase {
  const char* method;
  http_errno error;
  int parsedAs;       // method index when it parses
  size_t failsAt;     // byte where parsing stops on an error
};

TEST(RequestParser, MethodMismatchesFollowTheCandidateTable) {
  const MethodCase cases[] = {
      {"SET_PARAMETER", HPE_OK, HTTP_SET_PARAMETER, 0},
      {"SETX", HPE_INVALID_METHOD, -1, 3},
      {"GXT", HPE_INVALID_METHOD, -1, 1},
      {"GEX", HPE_UNKNOWN, -1, 2},
      {"PUX", HPE_OK, HTTP_PUT, 0},        // position 2 of PUT takes any byte
      {"PAXCH", HPE_OK, HTTP_PATCH, 0},
      {"UNXOCK", HPE_OK, HTTP_UNLOCK, 0},
      {"SEXRCH", HPE_OK, HTTP_SEARCH, 0},
      {"PAUSE", HPE_OK, HTTP_PAUSE, 0},
      {"PLAY", HPE_OK, HTTP_PLAY, 0},
      {"PURGE", HPE_OK, HTTP_PURGE, 0},
      {"PATCH", HPE_OK, HTTP_PATCH, 0},
      {"PUT", HPE_OK, HTTP_PUT, 0},
      {"PROPPATCH", HPE_OK, HTTP_PROPPATCH, 0},
      {"PROPFINX", HPE_INVALID_METHOD, -1, 7},
      {"PROPXIND", HPE_INVALID_METHOD, -1, 4},
      {"PX", HPE_UNKNOWN, -1, 1},            // POST at position 1
      {"CX", HPE_UNKNOWN, -1, 1},            // CONNECT at any position
      {"CONNEXT", HPE_UNKNOWN, -1, 5},
      {"TRXCE", HPE_UNKNOWN, -1, 2},
      {"MKCOX", HPE_UNKNOWN, -1, 4},
      {"SUBSCRIBX", HPE_UNKNOWN, -1, 8},
      {"DELETX", HPE_INVALID_METHOD, -1, 5},
      {"DX", HPE_INVALID_METHOD, -1, 1},
      {"GETS", HPE_INVALID_METHOD, -1, 3},   // a letter past the end of the text
      {"GE", HPE_UNKNOWN, -1, 2},            // a space before the text ends
      {"FLUSX", HPE_INVALID_METHOD, -1, 4},
      {"XYZ", HPE_INVALID_METHOD, -1, 0},    // no candidate for X
      {"get", HPE_INVALID_METHOD, -1, 0},
      {"1GET", HPE_INVALID_METHOD, -1, 0},
      {"M-SEARCH", HPE_OK, HTTP_MSEARCH, 0},
      {"MKACTIVITY", HPE_OK, HTTP_MKACTIVITY, 0},
  };
  for (const auto& k : cases) {
    ParserCollector c;
    std::string request = std::string(k.method) + " * RTSP/1.0\r\n\r\n";
    size_t used = c.Feed(request);
    EXPECT_EQ(c.Error(), k.error) << k.method << " gave " << http_errno_name(c.Error());
    if (k.error == HPE_OK) {
      ASSERT_EQ(c.completed, 1) << k.method;
      EXPECT_EQ(c.Message().method, k.parsedAs) << k.method;
    } else {
      EXPECT_EQ(used, k.failsAt) << k.method;
      EXPECT_EQ(c.completed, 0) << k.method;
    }
  }
}

TEST(RequestParser, ZeroByteInAMethodIsInvalid) {
  ParserCollector c;
  std::string request("GE\0 / HTTP/1.1\r\n\r\n", 18);
  EXPECT_EQ(c.Feed(request), 2u);
  EXPECT_EQ(c.Error(), HPE_INVALID_METHOD);
}

struct ErrorCase {
  const char* name;
  std::string bytes;
  http_errno error;
  size_t failsAt;
};

TEST(RequestParser, MalformedRequestsStopAtTheFailingByteWithTheirError) {
  const ErrorCase cases[] = {
      {"protocol token", "OPTIONS * XTSP/1.0\r\n\r\n", HPE_INVALID_CONSTANT, 10},
      {"major letter", "GET / HTTP/x.1\r\n\r\n", HPE_INVALID_VERSION, 11},
      {"minor missing", "GET / HTTP/1.\r\n\r\n", HPE_INVALID_VERSION, 13},
      {"four-digit minor", "GET / HTTP/1.1234\r\n\r\n", HPE_INVALID_VERSION, 16},
      {"four-digit major", "GET / HTTP/1000.1\r\n\r\n", HPE_INVALID_VERSION, 14},
      {"blank after version", "GET / HTTP/1.1 \r\n\r\n", HPE_INVALID_VERSION, 14},
      {"url control byte", "GET /a\x01 HTTP/1.1\r\n\r\n", HPE_INVALID_URL, 6},
      {"url without slashes", "GET http:x HTTP/1.1\r\n\r\n", HPE_INVALID_URL, 9},
      {"url ends in schema", "GET http HTTP/1.1\r\n\r\n", HPE_INVALID_URL, 8},
      {"url starts oddly", "GET %2F HTTP/1.1\r\n\r\n", HPE_INVALID_URL, 4},
      {"two at signs", "GET http://a@b@c/ HTTP/1.1\r\n\r\n", HPE_INVALID_URL, 14},
      {"connect with a path", "CONNECT /x HTTP/1.1\r\n\r\n", HPE_INVALID_URL, 8},
      {"CR without LF", "GET / HTTP/1.1\rX", HPE_LF_EXPECTED, 15},
      {"header CR without LF", "GET / HTTP/1.1\r\nA: b\rX", HPE_LF_EXPECTED, 21},
      {"blank line CR without LF", "GET / HTTP/1.1\r\n\rX", HPE_LF_EXPECTED, 17},
      {"blank in a name", "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", HPE_INVALID_HEADER_TOKEN, 19},
      {"colon first", "GET / HTTP/1.1\r\n: x\r\n\r\n", HPE_INVALID_HEADER_TOKEN, 16},
      {"length letter", "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", HPE_INVALID_CONTENT_LENGTH, 34},
      {"length not a number", "POST / HTTP/1.1\r\nContent-Length: ab\r\n\r\n", HPE_INVALID_CONTENT_LENGTH, 33},
      {"length overflow", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n",
       HPE_INVALID_CONTENT_LENGTH, 52},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nx",
       HPE_INVALID_CONTENT_LENGTH, 52},
      {"digits after a blank", "POST / HTTP/1.1\r\nContent-Length: 1 2\r\n\r\n", HPE_INVALID_CONTENT_LENGTH, 35},
      {"empty length", "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", HPE_INVALID_CONTENT_LENGTH, 34},
      {"chunk size letter", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", HPE_INVALID_CHUNK_SIZE, 47},
      {"chunk size overflow", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n11111111111111111\r\n",
       HPE_INVALID_CONTENT_LENGTH, 63},
  };
  for (const auto& k : cases) {
    ParserCollector c;
    size_t used = c.Feed(k.bytes);
    EXPECT_EQ(c.Error(), k.error) << k.name << " gave " << http_errno_name(c.Error());
    EXPECT_EQ(used, k.failsAt) << k.name;
    // Once failed, nothing more is taken.
    EXPECT_EQ(c.Feed("GET / HTTP/1.1\r\n\r\n"), 0u) << k.name;
    EXPECT_EQ(c.Error(), k.error) << k.name;
  }
}

TEST(RequestParser, HeaderBytesAboveEightyKibibytesOverflow) {
  // Request line and headers of exactly 81,920 bytes pass; one byte more fails.
  const std::string line = "GET / HTTP/1.1\r\n";
  for (size_t extra : {size_t(0), size_t(1)}) {
    size_t fill = HTTP_MAX_HEADER_SIZE - line.size() - std::strlen("X: \r\n\r\n") + extra;
    std::string request = line + "X: " + std::string(fill, 'v') + "\r\n\r\n";
    ASSERT_EQ(request.size(), HTTP_MAX_HEADER_SIZE + extra);
    for (size_t piece : {request.size(), size_t(1000)}) {  // whole and in pieces
      ParserCollector c;
      size_t used = 0;
      for (size_t at = 0; at < request.size() && c.Error() == HPE_OK; at += piece)
        used += c.Feed(request.substr(at, piece));
      if (extra == 0) {
        EXPECT_EQ(c.Error(), HPE_OK);
        EXPECT_EQ(c.completed, 1);
      } else {
        EXPECT_EQ(c.Error(), HPE_HEADER_OVERFLOW);
        EXPECT_EQ(used, size_t(HTTP_MAX_HEADER_SIZE));
      }
    }
  }
  // Many small headers count the same way; the body does not count.
  ParserCollector c;
  std::string many = "SET_PARAMETER * RTSP/1.0\r\n";
  while (many.size() <= HTTP_MAX_HEADER_SIZE) many += "Header-Name: some value\r\n";
  c.Feed(many);
  EXPECT_EQ(c.Error(), HPE_HEADER_OVERFLOW);
  ParserCollector body;
  std::string big(200000, 'b');
  std::string post = "POST / HTTP/1.1\r\nContent-Length: 200000\r\n\r\n" + big;
  EXPECT_EQ(body.Feed(post), post.size());
  EXPECT_EQ(body.Error(), HPE_OK);
  EXPECT_EQ(body.Message().body, big);
}

// The limit holds wherever it falls: inside a run of bytes that the parser reads in one
// loop (host, path, query, header name, blanks, value) as well as byte by byte, whole and
// in pieces; the count starts again after a body, and chunked trailers count on their own.
TEST(RequestParser, HeaderLimitFallsInsideEveryKindOfRun) {
  struct Case {
    const char* where;
    std::string before, after;  // the filler goes between them
    char fill;
    size_t counted;  // bytes of `before` that the header count sees
  };
  const std::string post = "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc";
  const std::string chunked = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n";
  const Case cases[] = {
      {"host", "GET rtsp://", "/ RTSP/1.0\r\n\r\n", 'h', 11},
      {"path", "GET /", " HTTP/1.1\r\n\r\n", 'p', 5},
      {"query", "GET /?", " HTTP/1.1\r\n\r\n", 'q', 6},
      {"header name", "GET / HTTP/1.1\r\n", ": v\r\n\r\n", 'n', 16},
      {"blanks before a value", "GET / HTTP/1.1\r\nX:", "v\r\n\r\n", ' ', 18},
      {"value", "GET / HTTP/1.1\r\nContent-Type: ", "\r\n\r\n", 'v', 30},
      {"after a body", post + "GET / HTTP/1.1\r\nX: ", "\r\n\r\n", 'v', 19},
      {"trailers", chunked + "T: ", "\r\n\r\n", 't', 3},
  };
  for (const Case& c : cases) {
    for (size_t extra : {size_t(0), size_t(1)}) {
      const size_t fill = HTTP_MAX_HEADER_SIZE - c.counted - c.after.size() + extra;
      const std::string request = c.before + std::string(fill, c.fill) + c.after;
      for (size_t piece : {request.size(), size_t(1000), size_t(7)}) {
        SCOPED_TRACE(std::string(c.where) + " extra " + std::to_string(extra) + " piece " + std::to_string(piece));
        ParserCollector p;
        size_t used = 0;
        for (size_t at = 0; at < request.size() && p.Error() == HPE_OK; at += piece)
          used += p.Feed(request.substr(at, piece));
        if (extra == 0) {
          EXPECT_EQ(p.Error(), HPE_OK);
          EXPECT_EQ(used, request.size());
        } else {
          EXPECT_EQ(p.Error(), HPE_HEADER_OVERFLOW);
          EXPECT_EQ(used, request.size() - 1);  // the byte past the limit is the last one
        }
      }
    }
  }
}

TEST(RequestParser, EveryCallbackThatFailsStopsWithItsOwnCode) {
  const std::string request =
      "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc";
  const http_errno codes[] = {HPE_CB_message_begin, HPE_CB_url,  HPE_CB_header_field, HPE_CB_header_value,
                              HPE_CB_headers_complete, HPE_CB_body, HPE_CB_message_complete};
  for (int i = 0; i < 7; ++i) {
    ParserCollector c;
    c.failingCallback = i;
    c.Feed(request);
    EXPECT_EQ(c.Error(), codes[i]) << i;
  }
}

TEST(RequestParser, EndOfStreamIsAcceptedOnlyBetweenMessages) {
  ParserCollector idle;
  EXPECT_EQ(idle.Eof(), 0u);
  EXPECT_EQ(idle.Error(), HPE_OK);
  ParserCollector mid;
  mid.Feed("GET / HTTP/1.1\r\nHost");
  mid.Eof();
  EXPECT_EQ(mid.Error(), HPE_INVALID_EOF_STATE);
  ParserCollector body;
  body.Feed("POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab");
  body.Eof();
  EXPECT_EQ(body.Error(), HPE_INVALID_EOF_STATE);
  // A response without a length ends with the stream.
  ParserCollector response(HTTP_RESPONSE);
  response.Feed("HTTP/1.0 200 OK\r\n\r\nsome body");
  EXPECT_EQ(response.completed, 0);
  response.Eof();
  EXPECT_EQ(response.Error(), HPE_OK);
  ASSERT_EQ(response.completed, 1);
  EXPECT_EQ(response.Message().body, "some body");
}

TEST(RequestParser, PauseStopsAfterTheMessageAndResumes) {
  const std::string two = "OPTIONS * HTTP/1.1\r\nCSeq: 1\r\n\r\nGET /b HTTP/1.1\r\n\r\n";
  ParserCollector c;
  c.pauseOnComplete = true;
  size_t first = c.Feed(two);
  EXPECT_EQ(c.Error(), HPE_PAUSED);
  EXPECT_EQ(first, two.find("GET"));
  EXPECT_EQ(c.Feed(two.substr(first)), 0u);  // paused: nothing taken
  http_parser_pause(&c.parser, 0);
  EXPECT_EQ(c.Feed(two.substr(first)), two.size() - first);
  ASSERT_EQ(c.completed, 2);
  EXPECT_EQ(c.Message(1).url, "/b");
}

TEST(RequestParser, BodiesByLengthByChunksAndNone) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string body;
    int headerCount;
  };
  const Case cases[] = {
      {"length", "POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "hello", 1},
      {"zero length", "POST /p HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "", 1},
      {"no length", "GET /p HTTP/1.1\r\nHost: h\r\n\r\n", "", 1},
      {"binary body", std::string("POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\n\0\r\n\xff", 42),
       std::string("\0\r\n\xff", 4), 1},
      {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n",
       "hello world", 1},
      {"chunked upper hex, trailer", "POST / HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\nA\r\n0123456789\r\n0\r\nX-Sum: 1\r\n\r\n",
       "0123456789", 2},
      {"chunked with bare line ends", "POST / HTTP/1.1\nTransfer-Encoding: chunked\n\n3\nabc\n0\n\n", "abc", 1},
      {"chunked beats length", "POST / HTTP/1.1\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
       "ok", 2},
      {"rtsp body", "SET_PARAMETER rtsp://h/s RTSP/1.0\r\nContent-Type: text/parameters\r\nContent-Length: 12\r\n\r\nvolume: -5.0",
       "volume: -5.0", 2},
  };
  for (const auto& k : cases) {
    ParserCollector c;
    EXPECT_EQ(c.Feed(k.bytes), k.bytes.size()) << k.name;
    EXPECT_EQ(c.Error(), HPE_OK) << k.name << " " << http_errno_name(c.Error());
    ASSERT_EQ(c.completed, 1) << k.name;
    EXPECT_EQ(c.Message().body, k.body) << k.name;
    EXPECT_EQ(int(c.Message().headers.size()), k.headerCount) << k.name;
  }
}

TEST(RequestParser, HeaderValuesFoldsAndEmptyValuesStayPaired) {
  ParserCollector c;
  std::string request =
      "GET / HTTP/1.1\r\nEmpty:\r\nSpaces:   \t padded\r\nFolded: one\r\n two\r\nLast: x\r\n\r\n";
  EXPECT_EQ(c.Feed(request), request.size());
  ASSERT_EQ(c.Message().headers.size(), 4u);
  EXPECT_EQ(c.Message().headers[0], std::make_pair(std::string("Empty"), std::string("")));
  EXPECT_EQ(c.Message().headers[1].second, "padded");
  EXPECT_EQ(c.Message().headers[2].second, "one two");
  EXPECT_EQ(c.Message().headers[3], std::make_pair(std::string("Last"), std::string("x")));
}

TEST(RequestParser, KeepAliveFollowsVersionAndConnectionHeader) {
  struct Case {
    const char* bytes;
    bool keepAlive;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nConnection: CLOSE  \r\n\r\n", false},
      {"GET / HTTP/1.0\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true},
      {"GET / HTTP/1.0\r\nProxy-Connection: keep-alive\r\n\r\n", true},
      {"GET / HTTP/1.0\r\nConnection: keep-alive-not\r\n\r\n", false},
      {"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n", false},
  };
  for (const auto& k : cases) {
    ParserCollector c;
    c.Feed(k.bytes);
    ASSERT_EQ(c.completed, 1) << k.bytes;
    EXPECT_EQ(c.Message().keepAlive, k.keepAlive) << k.bytes;
  }
}

// A parser goes back to the start after every message, keep-alive or not: RTSP/1.0
// senders pipeline requests on one connection without saying so.
TEST(RequestParser, EveryMessageIsFollowedByTheStartOfTheNext) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* secondUrl;
  };
  const Case cases[] = {
      {"two RTSP/1.0 requests", "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\nSETUP rtsp://h/s RTSP/1.0\r\nCSeq: 2\r\n\r\n",
       "rtsp://h/s"},
      {"RTSP/1.0 with a body, then another",
       "SET_PARAMETER rtsp://h/s RTSP/1.0\r\nContent-Length: 3\r\n\r\nabcGET_PARAMETER rtsp://h/t RTSP/1.0\r\n\r\n",
       "rtsp://h/t"},
      {"two HTTP/1.0 requests", "GET /a HTTP/1.0\r\n\r\nGET /b HTTP/1.0\r\n\r\n", "/b"},
      {"HTTP/1.1 after Connection: close", "GET /a HTTP/1.1\r\nConnection: close\r\n\r\nPOST /c HTTP/1.1\r\n\r\n", "/c"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Whole, and a byte at a time.
    for (bool bytewise : {false, true}) {
      ParserCollector c;
      size_t used = 0;
      if (bytewise)
        for (char ch : k.bytes) used += c.Feed(std::string(1, ch));
      else
        used = c.Feed(k.bytes);
      EXPECT_EQ(used, k.bytes.size());
      EXPECT_EQ(c.Error(), HPE_OK) << http_errno_name(c.Error());
      ASSERT_EQ(c.completed, 2);
      EXPECT_EQ(c.Message(1).url, k.secondUrl);
    }
  }
}

TEST(RequestParser, UpgradeAndConnectStopAfterTheHeaders) {
  const std::string upgrade = "GET /chat HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
  const std::string tunnel = "CONNECT example.org:443 HTTP/1.1\r\n\r\n";
  for (const std::string& head : {upgrade, tunnel}) {
    ParserCollector c;
    EXPECT_EQ(c.Feed(head + "\x16\x03\x01 other protocol"), head.size());
    EXPECT_EQ(c.Error(), HPE_OK);
    ASSERT_EQ(c.completed, 1);
    EXPECT_TRUE(c.Message().upgrade);
  }
}

TEST(RequestParser, VersionsAndHttpZeroNine) {
  struct Case {
    const char* bytes;
    unsigned short major, minor;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", 1, 1},
      {"GET / RTSP/1.0\r\n\r\n", 1, 0},
      {"GET / HTTP/123.456\r\n\r\n", 123, 456},
      {"GET / HTTP/1.1\n\n", 1, 1},
      {"GET /\r\n\r\n", 0, 9},
      {"\r\n\r\nGET / HTTP/1.1\r\n\r\n", 1, 1},  // blank lines before a request
  };
  for (const auto& k : cases) {
    ParserCollector c;
    c.Feed(k.bytes);
    EXPECT_EQ(c.Error(), HPE_OK) << k.bytes;
    ASSERT_EQ(c.completed, 1) << k.bytes;
    EXPECT_EQ(c.Message().major, k.major) << k.bytes;
    EXPECT_EQ(c.Message().minor, k.minor) << k.bytes;
  }
}

TEST(RequestParser, UrlsWithEveryPartAndLenientBytes) {
  const char* urls[] = {
      "*",
      "/",
      "/path/to/file.mp4?query=1&x=y#frag",
      "/a?b?c#d#e",
      "rtsp://127.0.0.1:8554/live.sdp",
      "rtsp://[fe80::1]:554/stream/trackID=1",
      "http://user:pass@host.example:80/x?y",
      "http://host",
      "/tab\there",
      "/form\ffeed",
      "/\xe4\xb8\xad\xe6\x96\x87",
  };
  for (const char* url : urls) {
    ParserCollector c;
    std::string request = std::string("DESCRIBE ") + url + " RTSP/1.0\r\n\r\n";
    EXPECT_EQ(c.Feed(request), request.size()) << url;
    ASSERT_EQ(c.completed, 1) << url;
    EXPECT_EQ(c.Message().url, url);
  }
}

TEST(ResponseParser, StatusLinesBodiesAndEitherKind) {
  ParserCollector res(HTTP_RESPONSE);
  std::string reply = "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Length: 2\r\n\r\nhi";
  EXPECT_EQ(res.Feed(reply), reply.size());
  ASSERT_EQ(res.completed, 1);
  EXPECT_EQ(res.Message().status, 200);
  EXPECT_EQ(res.Message().body, "hi");

  ParserCollector bad(HTTP_RESPONSE);
  bad.Feed("HTTP/1.1 2x0 OK\r\n\r\n");
  EXPECT_EQ(bad.Error(), HPE_INVALID_STATUS);
  ParserCollector big(HTTP_RESPONSE);
  big.Feed("HTTP/1.1 1000 OK\r\n\r\n");
  EXPECT_EQ(big.Error(), HPE_INVALID_STATUS);
  ParserCollector notProto(HTTP_RESPONSE);
  notProto.Feed("XTTP/1.1 200 OK\r\n\r\n");
  EXPECT_EQ(notProto.Error(), HPE_INVALID_CONSTANT);

  struct Either {
    const char* bytes;
    bool response;
    int method;
  };
  const Either cases[] = {
      {"HTTP/1.1 204 No Content\r\n\r\n", true, -1},
      {"RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 0\r\n\r\n", true, -1},
      {"HEAD / HTTP/1.1\r\n\r\n", false, HTTP_HEAD},
      {"RECORD rtsp://h/s RTSP/1.0\r\n\r\n", false, HTTP_RECORD},
      {"REDIRECT rtsp://h/s RTSP/1.0\r\n\r\n", false, HTTP_REDIRECT},
      {"GET / HTTP/1.1\r\n\r\n", false, HTTP_GET},
  };
  for (const auto& k : cases) {
    ParserCollector c(HTTP_BOTH);
    c.Feed(k.bytes);
    EXPECT_EQ(c.Error(), HPE_OK) << k.bytes;
    ASSERT_EQ(c.completed, 1) << k.bytes;
    EXPECT_EQ(c.parser.type, k.response ? HTTP_RESPONSE : HTTP_REQUEST) << k.bytes;
    EXPECT_EQ(c.Message().method, k.method) << k.bytes;
  }
}

TEST(RequestParser, ErrorNamesAndDescriptions) {
  const char* names[] = {
      "HPE_OK", "HPE_CB_message_begin", "HPE_CB_url", "HPE_CB_header_field", "HPE_CB_header_value",
      "HPE_CB_headers_complete", "HPE_CB_body", "HPE_CB_message_complete", "HPE_INVALID_EOF_STATE",
      "HPE_HEADER_OVERFLOW", "HPE_CLOSED_CONNECTION", "HPE_INVALID_VERSION", "HPE_INVALID_STATUS",
      "HPE_INVALID_METHOD", "HPE_INVALID_URL", "HPE_INVALID_HOST", "HPE_INVALID_PORT", "HPE_INVALID_PATH",
      "HPE_INVALID_QUERY_STRING", "HPE_INVALID_FRAGMENT", "HPE_LF_EXPECTED", "HPE_INVALID_HEADER_TOKEN",
      "HPE_INVALID_CONTENT_LENGTH", "HPE_INVALID_CHUNK_SIZE", "HPE_INVALID_CONSTANT",
      "HPE_INVALID_INTERNAL_STATE", "HPE_STRICT", "HPE_PAUSED", "HPE_UNKNOWN",
  };
  for (int i = 0; i < 29; ++i) {
    EXPECT_STREQ(http_errno_name(http_errno(i)), names[i]);
    EXPECT_NE(std::strlen(http_errno_description(http_errno(i))), 0u);
  }
  EXPECT_STREQ(http_errno_description(HPE_HEADER_OVERFLOW), "too many header bytes seen; overflow detected");
  EXPECT_STREQ(http_errno_description(HPE_CLOSED_CONNECTION),
               "data received after completed connection: close message");
}

TEST(UrlParser, FieldsHostsAndPorts) {
  struct Case {
    const char* url;
    int isConnect;
    bool ok;
    const char* host;
    int port;          // -1: none
    const char* path;  // null: none
    const char* query;
  };
  const Case cases[] = {
      {"rtsp://127.0.0.1:8554/live.sdp", 0, true, "127.0.0.1", 8554, "/live.sdp", nullptr},
      {"http://user@[::1]:80/a?b=1#f", 0, true, "::1", 80, "/a", "b=1"},
      {"http://host.example/", 0, true, "host.example", -1, "/", nullptr},
      {"/only/path?q", 0, true, nullptr, -1, "/only/path", "q"},
      {"example.org:443", 1, true, "example.org", 443, nullptr, nullptr},
      {"http://h:65535/", 0, true, "h", 65535, "/", nullptr},
      {"http://h:65536/", 0, false, nullptr, -1, nullptr, nullptr},
      {"http://h:/", 0, false, nullptr, -1, nullptr, nullptr},
      {"http://h:8x/", 0, false, nullptr, -1, nullptr, nullptr},
      {"http://[::1/", 0, false, nullptr, -1, nullptr, nullptr},
      {"http:/x", 0, false, nullptr, -1, nullptr, nullptr},
      {"example.org", 1, false, nullptr, -1, nullptr, nullptr},  // CONNECT needs a port
      {"", 0, false, nullptr, -1, nullptr, nullptr},
  };
  for (const auto& k : cases) {
    http_parser_url u;
    int r = http_parser_parse_url(k.url, std::strlen(k.url), k.isConnect, &u);
    EXPECT_EQ(r == 0, k.ok) << k.url;
    if (r != 0) continue;
    auto field = [&](int f) -> std::string {
      if (!(u.field_set & (1 << f))) return "<none>";
      return std::string(k.url + u.field_data[f].off, u.field_data[f].len);
    };
    EXPECT_EQ(field(UF_HOST), k.host ? k.host : "<none>") << k.url;
    EXPECT_EQ(field(UF_PATH), k.path ? k.path : "<none>") << k.url;
    EXPECT_EQ(field(UF_QUERY), k.query ? k.query : "<none>") << k.url;
    if (k.port >= 0) EXPECT_EQ(u.port, k.port) << k.url;
    else EXPECT_FALSE(u.field_set & (1 << UF_PORT)) << k.url;
  }
}

}  // namespace
