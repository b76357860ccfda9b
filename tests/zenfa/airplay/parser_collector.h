// Test helper: runs the raw request parser and records what its callbacks report.
#pragma once

#include "zenfa/airplay/http_parser.h"

#include <string>
#include <utility>
#include <vector>

// Records each message the raw request parser reports as one ParsedMessage, starting a new record
// at every on_message_begin and reaching the collector from each callback through the parser's
// data pointer. The parser can hand over a header name or value in several pieces, so pieces are
// appended to the last pair, and lastWasValue decides when a new pair begins. A test may set
// failingCallback to make one callback return nonzero, or pauseOnComplete to pause after each
// finished message. It then calls Feed or Eof and reads Error, completed and Message.
struct ParsedMessage {
  int method = -1;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  unsigned short major = 0, minor = 0, status = 0;
  bool keepAlive = false;
  bool upgrade = false;
};

class ParserCollector {
 public:
  explicit ParserCollector(http_parser_type type = HTTP_REQUEST) {
    parser.data = this;
    http_parser_init(&parser, type);
    settings.on_message_begin = [](http_parser* p) {
      auto* c = Self(p);
      c->messages.emplace_back();
      c->lastWasValue = false;
      return c->Fail(0);
    };
    settings.on_url = [](http_parser* p, const char* at, size_t n) {
      Self(p)->Current().url.append(at, n);
      return Self(p)->Fail(1);
    };
    settings.on_header_field = [](http_parser* p, const char* at, size_t n) {
      auto* c = Self(p);
      // A field piece opens a new pair only after a value or when no pair exists yet, so a name
      // split over two calls, such as "Cont" then "ent-Length", stays one name.
      if (c->lastWasValue || c->Current().headers.empty()) c->Current().headers.emplace_back();
      c->lastWasValue = false;
      c->Current().headers.back().first.append(at, n);
      return c->Fail(2);
    };
    settings.on_header_value = [](http_parser* p, const char* at, size_t n) {
      auto* c = Self(p);
      c->lastWasValue = true;
      c->Current().headers.back().second.append(at, n);
      return c->Fail(3);
    };
    settings.on_headers_complete = [](http_parser* p) {
      auto* c = Self(p);
      c->Current().major = p->http_major;
      c->Current().minor = p->http_minor;
      c->Current().status = p->status_code;
      c->Current().method = p->type == HTTP_REQUEST ? p->method : -1;
      // A trailer after a chunked body then opens its own pair instead of extending the last
      // header.
      c->lastWasValue = true;  // a trailer starts a new header
      return c->Fail(4);
    };
    settings.on_body = [](http_parser* p, const char* at, size_t n) {
      Self(p)->Current().body.append(at, n);
      return Self(p)->Fail(5);
    };
    settings.on_message_complete = [](http_parser* p) {
      auto* c = Self(p);
      c->Current().keepAlive = http_should_keep_alive(p);
      c->Current().upgrade = p->upgrade;
      ++c->completed;
      // Pausing makes http_parser_execute stop right after this message, so Feed returns fewer
      // bytes than it was given.
      if (c->pauseOnComplete) http_parser_pause(p, 1);
      return c->Fail(6);
    };
  }

  size_t Feed(const std::string& bytes) { return http_parser_execute(&parser, &settings, bytes.data(), bytes.size()); }
  // A call with no bytes is how http_parser is told the input has ended.
  size_t Eof() { return http_parser_execute(&parser, &settings, nullptr, 0); }
  http_errno Error() const { return http_errno(parser.http_errno); }
  const ParsedMessage& Message(size_t i = 0) const { return messages.at(i); }

  http_parser parser{};
  http_parser_settings settings{};
  std::vector<ParsedMessage> messages;
  int completed = 0;
  int failingCallback = -1;  // index 0..6 of the callback that returns nonzero
  bool pauseOnComplete = false;

 private:
  static ParserCollector* Self(http_parser* p) { return static_cast<ParserCollector*>(p->data); }
  // Callbacks that arrive before on_message_begin still get a record to write to.
  ParsedMessage& Current() {
    if (messages.empty()) messages.emplace_back();
    return messages.back();
  }
  // The value 7 only has to be nonzero; the default of -1 matches no callback index.
  int Fail(int index) const { return failingCallback == index ? 7 : 0; }
  bool lastWasValue = false;
};
