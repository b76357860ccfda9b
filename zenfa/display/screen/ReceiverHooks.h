// What the display object calls in the receivers: the RAOP server, the AirPlay service and
// the DNS-SD announcement (AirPlayReceivers.cpp), the senders' name look-up
// (ClientNameLookup.cpp) and the Miracast sessions (Castiva on the renderer's device). The
// sessions these servers call back into are ReceiverSessions.h; the audio output is
// AudioOutput.h.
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

// The AirPlay part of the start (AirPlayReceivers.cpp): the RAOP server on 5000, the
// AirPlay service on its three ports, then the device key pair and the DNS-SD
// announcement of both services. Raises an error naming a port that could not be opened,
// or "Bonjour服务未启动，请启动该服务" when the DNS-SD library or one of its functions is
// missing; leaves what it started for StopAirPlayReceivers. A registration the DNS-SD
// service refuses (no daemon) is logged and reception runs on unannounced.
void StartAirPlayReceivers();
// Withdraws both services, then stops and destroys the AirPlay service, the RAOP server
// and the DNS-SD record; harmless for parts never started.
void StopAirPlayReceivers();
void DropAirPlayConnections();

// Mutes every Miracast connection except the selected channel's (MiracastSessions.cpp).
// Caller holds the mutex; CV_SetMuted only queues, so this never waits on Castiva.
void UpdateMiracastMute(VideoScreen* screen);

// ---- the senders' captions ---------------------------------------------------------------
// Starts a background look-up of the sender's host name for its channel's caption
// (ClientNameLookup.cpp): queued for the one look-up worker, which asks the network for
// up to 2 s and then, when the channel still exists and is still captioned by its key,
// captions it with the name found. A key already queued, being asked or named a short
// while ago is not asked again (a remembered name captions the channel at once); a key
// that finds the queue full is not asked.
void StartClientNameLookup(const std::string& key);
// One look-up of the key and its caption, on the caller's thread.
void ClientNameLookupThread(const std::string& key);
