// Test hook of the audio output: the device name the second output opens (null: the
// default playback device). SDL's disk driver takes the name as the file it writes, so a
// test can tell the two outputs apart, or make the second one fail with a path that
// cannot be created.
#pragma once

void SetSecondAudioOutputName(const char* name);
