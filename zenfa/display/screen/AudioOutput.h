// The audio output of the display object: two SDL outputs run side by side, the first at
// 48,000 Hz (1024-sample frames, AAC audio), the second at 44,100 Hz (960-sample frames,
// RAOP audio); the stored frame size picks the one that plays, the other plays silence.
// When the second output cannot be opened, the first plays everything.
//
// Threads: InitAudioPlayer, FlushAudioQueue and PushAudio run on the receiving threads and
// the display thread; the callbacks run on SDL's audio threads and wait for no lock but
// the queues'. The flush locks both outputs, so no callback mixes from a freed block.
#pragma once

#include <cstdint>

class MediaChannel;
class VideoScreen;

// Opens the outputs for a format, switches the playing output, or closes them with
// (-1, -1). The outputs count as open only when the first one opened.
void InitAudioPlayer(VideoScreen* screen, int32_t frameSamples, int32_t sampleRate);
// The display thread, once it has started SDL's audio: opens the outputs for the format
// asked for while SDL was still starting (a sender heard the moment reception started),
// which nothing would ask for again.
void OpenPendingAudio(VideoScreen* screen);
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
