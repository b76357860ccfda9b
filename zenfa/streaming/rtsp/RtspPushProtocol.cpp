/*
 * Builds the four requests that push an H.264 stream over RTSP (OPTIONS, ANNOUNCE with the SDP
 * body, SETUP for interleaved TCP, then RECORD) and reads the few values needed from the server's
 * replies. The requests carry fixed CSeq numbers 1 to 4, matching that order. A caller finds the
 * end of a reply's header block with RtspHeaderEnd and checks its status with IsRtspOk. It takes
 * the session from the SETUP reply into the RECORD request and uses RtspContentLength to step over
 * any body. Every reader scans the response within its bounds and keeps no state.
 */
#include "zenfa/streaming/rtsp/RtspPushProtocol.h"

#include <cstdint>
#include <optional>

namespace streaming {

const char kPushSdp[] =
    "v=0\r\n"
    "o=- 0 0 IN IP4 127.0.0.1\r\n"
    "s=Zenfa2\r\n"
    "c=IN IP4 127.0.0.1\r\n"
    "t=0 0\r\n"
    "m=video 0 RTP/AVP 96\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1\r\n"
    "a=control:stream=0\r\n";

namespace {
const char kAgent[] = "User-Agent: Zenfa2\r\n";
}

std::string PushOptionsRequest(const std::string& url) {
  return "OPTIONS " + url + " RTSP/1.0\r\nCSeq: 1\r\n" + kAgent + "\r\n";
}

std::string PushAnnounceRequest(const std::string& url) {
  // Content-Length is the byte count of this all-ASCII SDP text, so size() is exactly the body
  // length.
  std::string sdp = kPushSdp;
  return "ANNOUNCE " + url + " RTSP/1.0\r\nCSeq: 2\r\n" + kAgent +
         "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

std::string PushSetupRequest(const std::string& url) {
  // The control path is appended directly to url, so url must end with "/" to give ".../stream=0";
  // interleaved=0-1 carries RTP on channel 0 and RTCP on channel 1 of the TCP connection.
  return "SETUP " + url + "stream=0 RTSP/1.0\r\nCSeq: 3\r\n" + kAgent +
         "Transport: RTP/AVP/TCP;unicast;interleaved=0-1;mode=record\r\n\r\n";
}

std::string PushRecordRequest(const std::string& url, const std::string& sessionId) {
  return "RECORD " + url + " RTSP/1.0\r\nCSeq: 4\r\n" + kAgent + "Session: " + sessionId +
         "\r\nRange: npt=0.000-\r\n\r\n";
}

bool IsRtspOk(std::string_view response) {
  // The status code is the token after the first space of the status line, as in "RTSP/1.0 200
  // OK".
  size_t blank = response.find(' ');
  if (blank == std::string_view::npos) return false;
  size_t i = blank + 1;
  // As atoi reads it: leading white space and a sign, then digits.
  while (i < response.size() && (response[i] == ' ' || response[i] == '\t')) ++i;
  if (i < response.size() && response[i] == '+') ++i;
  long status = 0;
  size_t digits = 0;
  // At most 10 digits are read, so status cannot overflow; "200OK" and "0200" both yield 200 and
  // pass, while "2000" yields 2000 and fails.
  for (; i < response.size() && response[i] >= '0' && response[i] <= '9' && digits < 10; ++i, ++digits)
    status = status * 10 + (response[i] - '0');
  // A digit left after the 10-digit cap fails the check, so a long run of digits never counts as
  // 200.
  return digits > 0 && status == 200 && !(i < response.size() && response[i] >= '0' && response[i] <= '9');
}

namespace {

// The value of the first header line whose name (before its colon, matched without regard
// to case, at the start of a line) is `lowerName`; what follows the colon, as it stands.
std::optional<std::string_view> HeaderValue(std::string_view response, std::string_view lowerName) {
  size_t line = 0;
  while (line < response.size()) {
    size_t end = response.find("\r\n", line);
    std::string_view text = response.substr(line, end == std::string_view::npos ? std::string_view::npos : end - line);
    if (text.empty()) break;  // the end of the header block
    // The colon must follow the name directly, so "Session :" does not match, and a line no longer
    // than the name is skipped.
    bool match = text.size() > lowerName.size() && text[lowerName.size()] == ':';
    for (size_t i = 0; match && i < lowerName.size(); ++i) {
      char c = text[i];
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
      match = c == lowerName[i];
    }
    if (match) return text.substr(lowerName.size() + 1);
    // A last line without CR LF is still examined before the scan stops.
    if (end == std::string_view::npos) break;
    line = end + 2;
  }
  return std::nullopt;
}

}  // namespace

std::string SessionIdFromResponse(std::string_view response) {
  std::optional<std::string_view> found = HeaderValue(response, "session");
  if (!found) return "1";
  // Parameters are cut off and leading blanks removed below: "  ABC;timeout=60" gives "ABC", but
  // trailing blanks before ";" are kept.
  std::string_view value = found->substr(0, found->find(';'));
  size_t first = value.find_first_not_of(" \t");
  if (first == std::string_view::npos) return "1";
  value.remove_prefix(first);
  // A bare CR or LF, or any other control byte, must not reach the RECORD request.
  size_t cut = 0;
  while (cut < value.size() && static_cast<unsigned char>(value[cut]) >= 0x20 && value[cut] != 0x7f) ++cut;
  value = value.substr(0, cut);
  return value.empty() ? "1" : std::string(value);
}

size_t RtspContentLength(std::string_view response) {
  std::optional<std::string_view> found = HeaderValue(response, "content-length");
  if (!found) return 0;
  std::string_view value = *found;
  size_t i = value.find_first_not_of(" \t");
  if (i == std::string_view::npos || value[i] < '0' || value[i] > '9') return 0;
  size_t length = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    // Checked before each digit so length*10+9 cannot exceed SIZE_MAX; an oversized value returns
    // SIZE_MAX instead of a wrapped small number, and parsing stops at the first non-digit
    // ("12abc" gives 12).
    if (length > (SIZE_MAX - 9) / 10) return SIZE_MAX;
    length = length * 10 + size_t(value[i] - '0');
  }
  return length;
}

size_t RtspHeaderEnd(std::string_view buffer) {
  // The offset where the body starts: "RTSP/1.0 200 OK\r\n\r\n" gives 19.
  size_t at = buffer.find("\r\n\r\n");
  return at == std::string_view::npos ? std::string_view::npos : at + 4;
}

}  // namespace streaming
