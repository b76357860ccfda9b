/*
 * Checks and splits an RTSP URL that arrives from outside, and prepares URLs for log lines.
 * ParseRtspUrl first rejects over-long text, control bytes and blanks anywhere in the input. It
 * then adds the scheme when missing and splits off the path, the user information, and the host
 * and port. The host is checked against its own character set: one for a bracketed IPv6 address,
 * another for a plain name. HostForUrl puts the brackets back for a request line, UrlForLog hides
 * user information, and RefusedUrlForLog also cuts the length and masks control bytes for text the
 * parser refused.
 */
#include "zenfa/streaming/rtsp/RtspUrl.h"

namespace streaming {

namespace {

constexpr std::string_view kScheme = "rtsp://";

// Letters, digits, dot, hyphen and underscore only; no percent escapes.
bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

bool IsV6Char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

// Digits only, at most 65535; an empty text is no port (0).
bool ParsePort(std::string_view text, int& port) {
  port = 0;
  // Over five characters is refused before summing, so port fits in int: "000080" fails on length,
  // "99999" sums and then fails the 65535 check.
  if (text.size() > 5) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + (c - '0');
  }
  return port <= 65535;
}

}  // namespace

UrlFault ParseRtspUrl(std::string_view given, RtspUrl& out) {
  // On a fault, fields set before it (path, userInfo, possibly ipv6) stay filled; host and
  // normalised stay empty.
  out = RtspUrl{};
  // The limit applies to the text as given, before any scheme is added.
  if (given.size() > kMaxRtspUrlBytes) return UrlFault::TooLong;
  for (char c : given) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return UrlFault::ControlCharacter;
    if (u == ' ') return UrlFault::Blank;
  }
  std::string text = given.substr(0, kScheme.size()) == kScheme ? std::string(given)
                                                                 : std::string(kScheme) + std::string(given);
  std::string_view rest = std::string_view(text).substr(kScheme.size());
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  out.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));

  // The last "@" is used, so an "@" inside a password stays in userInfo.
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    out.userInfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }

  std::string_view host, port;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return UrlFault::BadHost;
    // close is at least 1 here, so "[]" yields an empty host, caught below as EmptyHost.
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    // Only a port may follow the bracket: "[::1]x" is BadHost, "[::1]:" gives an empty port, read
    // as 0.
    if (!after.empty() && after.front() != ':') return UrlFault::BadHost;
    if (!after.empty()) port = after.substr(1);
    if (host.empty()) return UrlFault::EmptyHost;
    if (host.find(':') == std::string_view::npos) return UrlFault::BadHost;
    for (char c : host)
      if (!IsV6Char(c)) return UrlFault::BadHost;
    out.ipv6 = true;
  } else {
    // The first colon splits, so "h:1:2" leaves port "1:2", which ParsePort refuses.
    size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    if (host.empty()) return UrlFault::EmptyHost;
    for (char c : host)
      if (!IsNameChar(c)) return UrlFault::BadHost;
  }
  if (!ParsePort(port, out.port)) return UrlFault::BadPort;
  out.host = std::string(host);
  // normalised still contains any user information, so log it through UrlForLog.
  out.normalised = std::move(text);
  return UrlFault::None;
}

const char* UrlFaultText(UrlFault fault) {
  switch (fault) {
    case UrlFault::None: return "ok";
    case UrlFault::TooLong: return "too long";
    case UrlFault::ControlCharacter: return "control character";
    case UrlFault::Blank: return "blank";
    case UrlFault::EmptyHost: return "empty host";
    case UrlFault::BadHost: return "malformed host";
    case UrlFault::BadPort: return "malformed port";
  }
  // Reached only for a value outside the listed enumerators.
  return "?";
}

std::string HostForUrl(const RtspUrl& url) { return url.ipv6 ? "[" + url.host + "]" : url.host; }

std::string UrlForLog(std::string_view url) {
  // The authority starts after "scheme://" and ends at the first "/"; user information
  // is everything before its last "@".
  size_t start = url.find("://");
  // Without "://" the authority is taken from the start of the text.
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t end = url.find('/', start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + "***@" + std::string(url.substr(start + at + 1));
}

std::string RefusedUrlForLog(std::string_view given) {
  // The cut comes before hiding, so an "@" beyond the first kLoggedUrlBytes bytes is not seen.
  std::string text = UrlForLog(given.substr(0, kLoggedUrlBytes));
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  // Judged on the length as given, so "..." appears only when text was cut.
  if (given.size() > kLoggedUrlBytes) text += "...";
  return text;
}

}  // namespace streaming
