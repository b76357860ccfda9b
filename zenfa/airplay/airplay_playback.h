// Readers of the AirPlay service's playback requests ("/play" bodies, the "/scrub" and
// "/rate" targets). They read what a sender sent and report a value as missing rather
// than read past it. They keep no state; any thread may call them.
#pragma once

#include <string>

// What "/play" asks for: the URL and the start position, in seconds (text bodies) or in
// milliseconds (binary property lists); the other one is 0.
struct airplay_play_request {
  std::string url;
  float start_seconds = 0.0f;
  double start_ms = 0.0;
  // Why the body was refused (to be answered 400): a binary property list past the
  // binding's limits. Null otherwise.
  const char* refusal = nullptr;
};

// Reads a "/play" body. A binary property list (content type
// "application/x-apple-binary-plist") plays only when its "itemType" begins with
// "purchased" or its "path" contains "iTunes_Control"; any other body is text:
// "Content-Location: <url>" first, "Start-Position: <seconds>" anywhere. False when the
// body asks for nothing playable (no URL); a missing position counts as 0.
bool airplay_read_play(const char* content_type, const char* body, int length, airplay_play_request* play);

// The position of "/scrub?position=<seconds>" in milliseconds (decimals kept: 12.7 gives
// 12,700); false when the target holds no number after its 16-character prefix.
bool airplay_read_scrub(const char* target, long* position_ms);

// The whole number of "/rate?value=<n>" (as atoi reads it: "1.000000" is 1); false when
// the target holds no number after its 12-character prefix.
bool airplay_read_rate(const char* target, int* rate);
