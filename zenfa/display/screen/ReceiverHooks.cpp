// The display's calls into parts built on their own (see ReceiverHooks.h). Each function
// of a part not linked in says so in the debug log, so a log shows why an object "with
// receivers" announces nothing over AirPlay.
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
  DebugLog("VideoScreen: receiver stack not linked in: no RAOP, AirPlay or DNS-SD\n");
  StartMiracast(screen);
}

// Never under VideoScreen::mutex: CV_Stop waits for frame callbacks that take it.
void StopReceivers(VideoScreen* screen) {
  if (screen->miracastRunning) CV_Stop();
}

void DropReceiverConnections(VideoScreen* screen) {
  if (screen->miracastRunning) CV_Stop();
}

void WithdrawAirPlay() {}

void RegisterAirPlayService() { DebugLog("VideoScreen: receiver stack not linked in: AirPlay not registered\n"); }

void StartClientNameLookup(const std::string& key) {
  DebugLog("StartClientNameLookup %s: DNS-SD look-up not linked in\n", key.c_str());
}
