// The audio output of the display object: two SDL outputs run side by side, the first at
// 48,000 Hz (1024-sample frames, AAC audio), the second at 44,100 Hz (960-sample frames,
// RAOP audio); the stored frame size picks the one that plays, the other plays silence.
// When the second output cannot be opened, the first plays everything.
//
// Threads: InitAudioPlayer, FlushAudioQueue and PushAudio run on the receiving threads and
// the display thread, often under VideoScreen::mutex, and never wait for the sound server:
// InitAudioPlayer only states the format (and so whether the outputs should be open), and
// the output thread opens and closes them. That thread holds no lock while SDL opens or
// closes an output, so a sound server that stops answering holds it alone, never the
// display or a connection. It lives inside SDL's life on the display thread: started once
// SDL's audio runs, stopped (its outputs closed) before SDL quits. The callbacks run on
// SDL's audio threads and wait for no lock but the queues'. The flush locks both outputs,
// so no callback mixes from a freed block.
#pragma once

#include <cstdint>

class MediaChannel;
class VideoScreen;

// Stores the format the outputs play, which switches the playing output once they are
// open; while they are not, asks the output thread to open them. (-1, -1) asks it to close
// them. Returns at once. The outputs count as open only once the first one opened; an open
// that failed is tried again every kAudioRetryMs while the outputs are wanted and a format
// is stored (the end of the last sender stores -1: no more tries until the next format).
void InitAudioPlayer(VideoScreen* screen, int32_t frameSamples, int32_t sampleRate);
constexpr int kAudioRetryMs = 1000;
// The display thread, once it has started SDL's audio: starts the output thread, which at
// once opens the outputs for a format asked for while SDL was still starting (a sender
// heard the moment reception started).
void StartAudioOutputs(VideoScreen* screen);
// The display thread, before it quits SDL: the output thread closes the outputs and ends.
// Waits for an open or close in progress, however long the sound server takes.
void StopAudioOutputs(VideoScreen* screen);
// Returns every queued block and the block being played to the pool.
void FlushAudioQueue(VideoScreen* screen);
// The output plays the channel's format (InitAudioPlayer) and stops playing silence. Called
// whenever the selected channel or its format changes, so a sender selected before it ever
// announced a stream is heard, at its own rate.
void PlayChannelAudio(VideoScreen* screen, const MediaChannel* channel);
// Copies `length` bytes of 16-bit stereo PCM into pool blocks and queues them; beyond the
// queue's capacity the oldest blocks are dropped. A length below 1 queues nothing.
void PushAudio(VideoScreen* screen, const uint8_t* bytes, int32_t length);
// True when the second output is missing, so 44,100 Hz audio has to be resampled to
// 48,000 Hz before it is queued.
bool FirstOutputPlaysAll(VideoScreen* screen);

// The outputs' fill callbacks; `userdata` is the display object.
void AudioCallback(void* userdata, uint8_t* stream, int len);
void AudioDeviceCallback(void* userdata, uint8_t* stream, int len);

// The block pool, made once with the display object.
void MakeAudioPool(VideoScreen* screen);
