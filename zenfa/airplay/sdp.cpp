/*
 * Parses a session description into an sdp_t that owns one zero-terminated copy of the text; every
 * field and section field points into that copy, so a getter's result stays valid only until
 * sdp_destroy frees it. sdp_init cuts the copy into lines in place, drops a trailing "\r", and
 * hands each line of two or more characters to ParseLine. ParseLine keeps the value after "x="
 * and, for "a=" lines, splits the name from the value at the first colon. An "m=" line opens the
 * next of at most SDP_MAX_SECTIONS sections, which the attribute lines after it fill until the
 * next "m=" line.
 */
#include "zenfa/airplay/sdp.h"

#include <cstdlib>
#include <cstring>
#include <new>

// Pointers into the owning sdp_t's data; each stays null until a matching line is read inside this
// section.
struct sdp_section {
  const char* media = nullptr;
  const char* rtpmap = nullptr;
  const char* fmtp = nullptr;
  const char* control = nullptr;
};

// data is the malloc'd copy that every other pointer here points into; the stream-wide fields are
// set whatever section a line falls in.
struct sdp_t {
  char* data = nullptr;
  const char* version = nullptr;
  const char* origin = nullptr;
  const char* connection = nullptr;
  const char* session_name = nullptr;
  const char* time = nullptr;
  const char* media = nullptr;
  const char* rtpmap = nullptr;
  const char* fmtp = nullptr;
  const char* rsaaeskey = nullptr;
  const char* fpaeskey = nullptr;
  const char* aesiv = nullptr;
  const char* min_latency = nullptr;
  sdp_section sections[SDP_MAX_SECTIONS];
  int section_count = 0;
  sdp_section* section = nullptr;  // the section the lines now read belong to, if counted
};

namespace {

// One line, already cut at its end (no "\r" or "\n" left in it).
void ParseLine(sdp_t* sdp, char* line) {
  // Only a lower-case type from 'a' to 'v' followed by "=" is read: "a=rtpmap:96 L16" passes,
  // while "A=x" or "ab=x" is dropped.
  if (line[0] < 'a' || line[0] > 'v' || line[1] != '=') return;
  char* value = line + 2;
  switch (line[0]) {
    case 'v': sdp->version = value; return;
    case 'o': sdp->origin = value; return;
    case 'c': sdp->connection = value; return;
    case 's': sdp->session_name = value; return;
    case 't': sdp->time = value; return;
    case 'm':
      sdp->media = value;
      // sdp->media takes every "m=" value, so it ends as the last one; after the sixteenth
      // section, section is null and later attribute lines reach only the stream-wide fields.
      sdp->section = sdp->section_count < SDP_MAX_SECTIONS ? &sdp->sections[sdp->section_count++] : nullptr;
      if (sdp->section) sdp->section->media = value;
      return;
    case 'a': break;
    default: return;
  }
  char* colon = std::strchr(value, ':');
  if (!colon) return;
  *colon = '\0';
  const char* name = value;
  const char* attr = colon + 1;
  // rtpmap and fmtp describe the first format of the stream and of each media section,
  // whose first control is its name; the keys and the latency hint may be repeated by a
  // sender, and the last one is the one it means.
  sdp_section* section = sdp->section;
  if (std::strcmp(name, "rtpmap") == 0) {
    if (!sdp->rtpmap) sdp->rtpmap = attr;
    if (section && !section->rtpmap) section->rtpmap = attr;
  } else if (std::strcmp(name, "fmtp") == 0) {
    if (!sdp->fmtp) sdp->fmtp = attr;
    if (section && !section->fmtp) section->fmtp = attr;
  } else if (std::strcmp(name, "control") == 0) {
    if (section && !section->control) section->control = attr;
  } else if (std::strcmp(name, "rsaaeskey") == 0) {
    sdp->rsaaeskey = attr;
  } else if (std::strcmp(name, "fpaeskey") == 0) {
    sdp->fpaeskey = attr;
  } else if (std::strcmp(name, "aesiv") == 0) {
    sdp->aesiv = attr;
  } else if (std::strcmp(name, "min-latency") == 0) {
    sdp->min_latency = attr;
  }
}

}  // namespace

sdp_t* sdp_init(const char* text, size_t length) {
  // A null text is read as empty, which yields an sdp_t whose fields are all null rather than a
  // failure.
  if (!text) length = 0;
  auto* sdp = new (std::nothrow) sdp_t;
  if (!sdp) return nullptr;
  sdp->data = static_cast<char*>(std::malloc(length + 1));
  if (!sdp->data) {
    delete sdp;
    return nullptr;
  }
  if (length) std::memcpy(sdp->data, text, length);
  sdp->data[length] = '\0';

  // The text ends at the first zero of the copy; a last line without "\n" is not used.
  char* cursor = sdp->data;
  for (;;) {
    char* end = std::strchr(cursor, '\n');
    if (!end) break;
    *end = '\0';
    // Turns "v=0\r\n" into "v=0", so values never end in "\r".
    if (end > cursor && end[-1] == '\r') end[-1] = '\0';
    if (std::strlen(cursor) >= 2) ParseLine(sdp, cursor);
    cursor = end + 1;
  }
  return sdp;
}

// data came from malloc and the record from new, so each is released its own way.
void sdp_destroy(sdp_t* sdp) {
  if (!sdp) return;
  std::free(sdp->data);
  delete sdp;
}

// Each getter gives null for a null sdp as well as for an absent field.
const char* sdp_get_version(const sdp_t* sdp) { return sdp ? sdp->version : nullptr; }
const char* sdp_get_origin(const sdp_t* sdp) { return sdp ? sdp->origin : nullptr; }
const char* sdp_get_connection(const sdp_t* sdp) { return sdp ? sdp->connection : nullptr; }
const char* sdp_get_session_name(const sdp_t* sdp) { return sdp ? sdp->session_name : nullptr; }
const char* sdp_get_time(const sdp_t* sdp) { return sdp ? sdp->time : nullptr; }
const char* sdp_get_media(const sdp_t* sdp) { return sdp ? sdp->media : nullptr; }
const char* sdp_get_rtpmap(const sdp_t* sdp) { return sdp ? sdp->rtpmap : nullptr; }
const char* sdp_get_fmtp(const sdp_t* sdp) { return sdp ? sdp->fmtp : nullptr; }
const char* sdp_get_rsaaeskey(const sdp_t* sdp) { return sdp ? sdp->rsaaeskey : nullptr; }
const char* sdp_get_fpaeskey(const sdp_t* sdp) { return sdp ? sdp->fpaeskey : nullptr; }
const char* sdp_get_aesiv(const sdp_t* sdp) { return sdp ? sdp->aesiv : nullptr; }
const char* sdp_get_min_latency(const sdp_t* sdp) { return sdp ? sdp->min_latency : nullptr; }

int sdp_get_section_count(const sdp_t* sdp) { return sdp ? sdp->section_count : 0; }

namespace {
// The member pointer lets the four section getters share one check: a null sdp, a negative index
// or one at or past section_count gives null.
const char* SectionField(const sdp_t* sdp, int index, const char* sdp_section::*field) {
  return sdp && index >= 0 && index < sdp->section_count ? sdp->sections[index].*field : nullptr;
}
}  // namespace

const char* sdp_get_section_media(const sdp_t* sdp, int index) { return SectionField(sdp, index, &sdp_section::media); }
const char* sdp_get_section_rtpmap(const sdp_t* sdp, int index) {
  return SectionField(sdp, index, &sdp_section::rtpmap);
}
const char* sdp_get_section_fmtp(const sdp_t* sdp, int index) { return SectionField(sdp, index, &sdp_section::fmtp); }
const char* sdp_get_section_control(const sdp_t* sdp, int index) {
  return SectionField(sdp, index, &sdp_section::control);
}
