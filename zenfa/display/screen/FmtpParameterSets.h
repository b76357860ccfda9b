// The H.264 parameter sets of an SDP fmtp text ("sprop-parameter-sets=SPS,PPS", each
// Base64), as Annex-B data: start code, SPS, start code, PPS. Text from the network:
// nothing is written past the given capacity.
//
// Threads: no state; any thread.
#pragma once

#include <cstdint>

enum FmtpResult {
  FMTP_PARAMETER_SETS = 0,      // written, *length bytes
  FMTP_NO_PARAMETER_SETS = 1,   // the text names none
  FMTP_BAD_PARAMETER_SETS = 2,  // not Base64, or more than the capacity
};

// Items are separated by ";" or white space; a double-quoted item is taken whole without
// its quotes; an item of at least 6 characters named exactly "sprop-parameter-sets"
// counts, the last one winning. Its value is split at the first ","; without a comma the
// SPS is empty and the whole value is the PPS.
FmtpResult ParseSpropParameterSets(const char* fmtp, uint8_t* out, uint32_t capacity, uint32_t* length);
