// Session descriptions of RAOP ANNOUNCE requests. The parser keeps a private copy of the
// text, cuts it into lines in place and remembers where the few fields the RAOP server
// needs begin. It knows no media sections: each field is the first or the last matching
// line of the whole text. Every getter returns null when its field is absent.
#pragma once

#include <cstddef>

struct sdp_t;

sdp_t* sdp_init(const char* text, size_t length);  // null when out of memory
void sdp_destroy(sdp_t* sdp);

const char* sdp_get_version(const sdp_t* sdp);
const char* sdp_get_origin(const sdp_t* sdp);
const char* sdp_get_connection(const sdp_t* sdp);
const char* sdp_get_session_name(const sdp_t* sdp);
const char* sdp_get_time(const sdp_t* sdp);
const char* sdp_get_media(const sdp_t* sdp);
const char* sdp_get_rtpmap(const sdp_t* sdp);
const char* sdp_get_fmtp(const sdp_t* sdp);
const char* sdp_get_rsaaeskey(const sdp_t* sdp);
const char* sdp_get_fpaeskey(const sdp_t* sdp);
const char* sdp_get_aesiv(const sdp_t* sdp);
const char* sdp_get_min_latency(const sdp_t* sdp);
