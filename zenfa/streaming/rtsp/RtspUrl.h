// The one parser of RTSP URLs that arrive from outside (window messages): the pusher's
// targets and the pull player's streams. It refuses what must never reach a request line
// or a name look-up (control characters, blanks, over-long texts, a malformed host or
// port) and splits the rest. Pure function; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace streaming {

// Longest URL accepted, in bytes as given.
constexpr size_t kMaxRtspUrlBytes = 2048;

enum class UrlFault { None, TooLong, ControlCharacter, Blank, EmptyHost, BadHost, BadPort };

struct RtspUrl {
  std::string normalised;  // the given text, with "rtsp://" in front when it lacked it
  std::string userInfo;    // before the last "@" of the authority; empty when none
  std::string host;        // an IPv6 address without its brackets
  bool ipv6 = false;       // the host was written in brackets
  int port = 0;            // 0 when the URL gives none, or gives 0
  std::string path;        // from the first "/" after the authority; "/" when none
};

// Splits `given`: a text that does not begin with the 7 bytes "rtsp://" gets them in
// front; the authority runs from there to the first "/" (or the end); user information
// ends at its last "@"; a host in brackets is an IPv6 address; the port is decimal,
// 0 to 65535. Returns UrlFault::None and fills `out`, or the first fault found.
UrlFault ParseRtspUrl(std::string_view given, RtspUrl& out);

// A short English text for a fault, for log lines.
const char* UrlFaultText(UrlFault fault);

// The host as written in a URL or request line: an IPv6 address in brackets.
std::string HostForUrl(const RtspUrl& url);

// The URL as a log line may show it: user information (a password) is replaced by "***".
std::string UrlForLog(std::string_view url);

// Bytes of a refused URL that a log line shows; "..." marks the cut.
constexpr size_t kLoggedUrlBytes = 256;

// A refused URL as a log line may show it, whatever came in: cut to kLoggedUrlBytes,
// user information hidden, every control character replaced by "?", so one line stays
// one line and no escape sequence reaches a terminal that shows the log.
std::string RefusedUrlForLog(std::string_view given);

}  // namespace streaming
