// What the display object calls in the receiver stack (RAOP and AirPlay servers, DNS-SD)
// and in the Miracast sessions; the audio output is AudioOutput.h. The receiver stack is
// built on its own: until it is linked in, its functions here do nothing but say so in the debug log.
// Miracast is started for real: Castiva on the renderer's device.
#pragma once

#include <cstdint>
#include <string>

#include "zenfa/display/screen/AudioOutput.h"

class VideoScreen;

// The receiver start steps of the constructor: property-list library ("init plist failed"
// when it cannot be loaded), callbacks record, RAOP and AirPlay servers, DNS-SD
// registrations, the renderer and Castiva. Errors are raised as std::runtime_error after
// undoing what was started.
void StartReceivers(VideoScreen* screen);
// The destructor's steps: Castiva stopped, DNS-SD services withdrawn, servers stopped.
// After it returns no receiver callback runs any more.
void StopReceivers(VideoScreen* screen);
// Drops every AirPlay and RAOP connection and stops Castiva (a close by the user).
void DropReceiverConnections(VideoScreen* screen);
// Withdraws the AirPlay service (a close by the user while reception runs).
void WithdrawAirPlay();
// Registers the AirPlay service again under the stored receiver name.
void RegisterAirPlayService();


// Mutes every Miracast connection except the selected channel's (MiracastSessions.cpp).
// Caller holds the mutex; CV_SetMuted only queues, so this never waits on Castiva.
void UpdateMiracastMute(VideoScreen* screen);

// ---- parts of the receiver stack built on their own --------------------------------------
// Starts a background look-up of the sender's host name for its channel's caption.
void StartClientNameLookup(const std::string& key);
