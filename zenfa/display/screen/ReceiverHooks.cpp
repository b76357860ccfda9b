// The display's calls into parts built on their own (see ReceiverHooks.h). Each function
// says in the debug log that its part is not linked in, so a log shows why an object
// "with receivers" announces nothing.
#include "zenfa/display/screen/ReceiverHooks.h"

#include "zenfa/display/device/DebugLog.h"
#include "zenfa/display/screen/VideoScreen.h"

void StartReceivers(VideoScreen*) {
  DebugLog("VideoScreen: receiver stack not linked in: no RAOP, AirPlay, DNS-SD or Miracast\n");
}

void StopReceivers(VideoScreen*) {}

void DropReceiverConnections(VideoScreen*) {}

void WithdrawAirPlay() {}

void RegisterAirPlayService() { DebugLog("VideoScreen: receiver stack not linked in: AirPlay not registered\n"); }

void InitAudioPlayer(VideoScreen* screen, int32_t frameSamples, int32_t sampleRate) {
  DebugLog("InitAudioPlayer: %d,freq: %d", frameSamples, sampleRate);
  // Only the stored format; no output is opened until the audio output is linked in.
  screen->audioFrameSamples = frameSamples;
  screen->audioRate = sampleRate;
}

void FlushAudioQueue(VideoScreen*) {}

void UpdateMiracastMute(VideoScreen*) {}
