// The values the RAOP session handlers read out of requests: the sender's version, the
// Transport header, RTP-Info, "text/parameters" bodies and the property-list body of
// SETUP. Each takes the sender's text or bytes as they came and checks every number.
//
// Threads: no state; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The number after "AirPlay/" at the start of a User-Agent value ("AirPlay/320.20" is
// 320.2); 0 when the value is missing or begins otherwise.
double raop_sender_version(const char* user_agent);

struct raop_transport {
  bool tcp = false;
  unsigned short control_port = 0;  // the sender's, 0 when not given
  unsigned short timing_port = 0;
};
// A Transport value: "RTP/AVP/TCP..." is TCP; otherwise UDP with "control_port=" and
// "timing_port=" parts (split at ";"; the last of each wins; a number that is no port is
// ignored).
raop_transport raop_parse_transport(const char* value);

// Whether an ANNOUNCE's session description describes an H.264 video stream: its media
// line ("m=" value) is of "video" and its rtpmap ("a=rtpmap:" value) is a payload type and
// the encoding "H264/90000" (the name matched without regard to ASCII case, as RTP names
// are). Null texts describe none.
bool raop_announces_h264_video(const char* media, const char* rtpmap);

// Whether a SETUP's request URL names a media section by the section's "a=control" value:
// the URL is the value itself (an absolute URL), or ends in "/" and the value (a URL
// relative to the announced one). An empty or null value names nothing.
bool raop_url_names_control(const char* url, const char* control);

// The packet a FLUSH names: the number after "seq=" at the start of an RTP-Info value, or
// -1 (everything) when there is none or it is no 16-bit sequence number.
int raop_parse_rtp_info(const char* value);

enum class raop_parameter_kind { none, volume, progress };
struct raop_parameters {
  raop_parameter_kind kind = raop_parameter_kind::none;
  float volume = 0;  // dB
  uint32_t start = 0, current = 0, end = 0;
};
// A "text/parameters" body: "volume: <float>" or "progress: <start>/<current>/<end>".
raop_parameters raop_parse_text_parameters(const char* body, size_t length);

// The most elements a SETUP's "streams" array may hold: a sender sets up one mirroring and
// one audio stream, and each audio element starts a receiver (a thread and three sockets),
// so a longer array is refused before any element is read.
constexpr uint32_t kRaopMaxStreams = 8;

struct raop_setup_stream {
  uint64_t type = 0;  // 110 mirroring, 96 audio; an element without one takes the previous
  bool has_type = false;  // the element itself named its type
  bool has_connection_id = false;
  uint64_t connection_id = 0;
  uint64_t control_port = 0;
  uint64_t audio_format = 0;
};
struct raop_setup_body {
  // Why the body was refused (to be answered 400): a property list past the binding's
  // limits, or more than kRaopMaxStreams streams. Null when it was read, and when it
  // simply was no property list.
  const char* refusal = nullptr;
  bool has_name = false;
  char name[64] = {};  // cut at a character boundary
  bool has_eiv = false;
  size_t eiv_length = 0;
  unsigned char eiv[16] = {};
  bool has_ekey = false;
  size_t ekey_length = 0;
  unsigned char ekey[72] = {};
  bool has_streams = false;  // "streams" was an array with at least one element
  std::vector<raop_setup_stream> streams;
};
// Reads a binary property-list SETUP (or TEARDOWN) body. False when it is no property list,
// holds an empty or no dictionary, or is refused (then `refusal` says why). Entries of another type than expected are left out; "eiv" and
// "ekey" keep their real length (only the bytes that fit are copied).
bool raop_parse_setup_plist(const char* body, size_t length, raop_setup_body* out);
