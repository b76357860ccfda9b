// The display's calls into the receivers: the RAOP server, the AirPlay service and the
// DNS-SD announcement (AirPlayReceivers.cpp), the senders' name look-up
// (ClientNameLookup.cpp) and Castiva (see ReceiverHooks.h).
#include "zenfa/display/screen/ReceiverHooks.h"

#include "castiva/castiva.h"
#include "zenfa/airplay/plist.h"
#include "zenfa/display/device/D3D11Render.h"
#include "zenfa/display/device/DebugLog.h"
#include "zenfa/display/screen/MiracastSessions.h"
#include "zenfa/display/screen/ReceiverSessions.h"
#include "zenfa/display/screen/VideoScreen.h"

#include <stdexcept>

namespace {

// Miracast on the renderer's device, advertised under the receiver name.
void StartMiracast(VideoScreen* screen) {
  if (!D3D11Render::Init()) return;
  WCHAR name[128] = {};
  MultiByteToWideChar(CP_ACP, 0, ReceiverSettings.name, -1, name, 127);
  name[127] = 0;
  screen->miracastRunning = CV_Start(name, D3D11Render::GetDevice(), OnMiracastFrame, OnMiracastEvent) == CV_OK;
}

}  // namespace

void StartReceivers(VideoScreen* screen) {
  if (!plist_load()) throw std::runtime_error("init plist failed");
  FillReceiverCallbacks(screen);
  try {
    StartAirPlayReceivers();
  } catch (...) {
    // Nothing of a failed start stays running: no server on a port, no announcement.
    StopReceivers(screen);
    throw;
  }
  StartMiracast(screen);
}

// Never under VideoScreen::mutex: CV_Stop waits for frame callbacks that take it.
void StopReceivers(VideoScreen* screen) {
  if (screen->miracastRunning) CV_Stop();
  StopAirPlayReceivers();
}

void DropReceiverConnections(VideoScreen* screen) {
  DropAirPlayConnections();
  if (screen->miracastRunning) CV_Stop();
}
