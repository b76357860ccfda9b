// Session descriptions of RAOP ANNOUNCE requests. The parser keeps a private copy of the
// text, cuts it into lines in place and remembers where the few fields the RAOP server
// needs begin. The field getters know no media sections: each field is the first or the
// last matching line of the whole text. The section getters look inside one media section:
// an "m=" line and the attribute lines after it up to the next "m=" line (those before the
// first "m=" line belong to the session, not to a section). Every getter returns null when
// its field is absent.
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

// The most media sections looked at: a pushed stream announces a picture and a sound
// track, a clip a few more; the sections after these are not counted.
constexpr int SDP_MAX_SECTIONS = 16;

// The number of media sections (at most SDP_MAX_SECTIONS).
int sdp_get_section_count(const sdp_t* sdp);
// The "m=" value of section `index` (from 0), and its first "rtpmap", "fmtp" and "control"
// attribute values; null as well for an index that is no section.
const char* sdp_get_section_media(const sdp_t* sdp, int index);
const char* sdp_get_section_rtpmap(const sdp_t* sdp, int index);
const char* sdp_get_section_fmtp(const sdp_t* sdp, int index);
const char* sdp_get_section_control(const sdp_t* sdp, int index);
