// The AirPlay part of the receivers: the RAOP server on 5000 (where senders begin: pairing,
// SETUP, audio), the AirPlay service on its three ports and the DNS-SD announcement of
// both (see ReceiverHooks.h).
//
// Threads: start and stop run on the UI thread (the display object's constructor and
// destructor); RegisterAirPlayService and WithdrawAirPlay run on the UI thread and, for a
// close by the user, on the display thread. announceLock keeps those apart on the DNS-SD
// record.
#include "zenfa/display/screen/ReceiverHooks.h"

#include "zenfa/airplay/airplay_service.h"
#include "zenfa/airplay/dnssd.h"
#include "zenfa/airplay/logger.h"
#include "zenfa/airplay/raop.h"
#include "zenfa/display/device/DebugLog.h"
#include "zenfa/display/screen/ReceiverSessions.h"
#include "zenfa/display/screen/VideoScreen.h"

#include <mutex>
#include <stdexcept>
#include <string>

namespace {

const char kBonjourNotRunning[] = "Bonjour服务未启动，请启动该服务";
const int kMaxConnections = 10;

std::mutex announceLock;
raop_t* raopServer = nullptr;
airplay_service* airplayServer = nullptr;
dnssd_t* dnssdHandle = nullptr;  // guarded by announceLock

void Announce(int result, const char* type) {
  // Reception goes on unannounced: senders that know the address still reach it.
  if (result == DNSSD_REGISTRATION_REFUSED) DebugLog("VideoScreen: %s not announced: DNS-SD refused it\n", type);
}

}  // namespace

void StartAirPlayReceivers() {
  raopServer = raop_init(kMaxConnections, &ReceiverCallbacks);
  if (!raopServer) throw std::runtime_error("RAOP server could not be created");
  raop_set_log_level(raopServer, LOGGER_DEBUG);
  unsigned short raopPort = ReceiverSettings.raopPort;
  // The display size as the shell gave it: senders read it from "/info".
  if (raop_start(raopServer, &raopPort, ReceiverSettings.hwAddr, 6, nullptr, ReceiverSettings.displayWidth,
                 ReceiverSettings.displayHeight) != 1) {
    throw std::runtime_error("RAOP port " + std::to_string(ReceiverSettings.raopPort) + " could not be opened (in use?)");
  }
  DebugLog("VideoScreen: RAOP server on %u\n", unsigned(raopPort));

  airplayServer = airplay_init(kMaxConnections, &ReceiverCallbacks);
  if (!airplayServer) throw std::runtime_error("AirPlay service could not be created");
  airplay_set_log_level(airplayServer, LOGGER_DEBUG);
  unsigned short port = ReceiverSettings.airplayPort;
  const int started = airplay_start(airplayServer, &port, ReceiverSettings.hwAddr, 6, nullptr);
  if (started != AIRPLAY_START_OK) {
    throw std::runtime_error("AirPlay port " + std::to_string(started) + " could not be opened (in use?)");
  }
  DebugLog("VideoScreen: AirPlay service on %u, 7100 and its alternate port\n", unsigned(port));

  int error = 0;
  dnssd_t* dnssd = dnssd_init(&error);
  if (!dnssd) {
    DebugLog("VideoScreen: dnssd_init failed: %d\n", error);
    throw std::runtime_error(kBonjourNotRunning);
  }
  std::lock_guard<std::mutex> hold(announceLock);
  dnssdHandle = dnssd;
  Announce(dnssd_register_raop(dnssd, ReceiverSettings.name, ReceiverSettings.raopPort, ReceiverSettings.hwAddr, 6, 0),
           "_raop._tcp");
  Announce(dnssd_register_airplay(dnssd, ReceiverSettings.name, ReceiverSettings.airplayPort, ReceiverSettings.hwAddr,
                                  6),
           "_airplay._tcp");
}

void StopAirPlayReceivers() {
  {
    std::lock_guard<std::mutex> hold(announceLock);
    if (dnssdHandle) {
      dnssd_unregister_raop(dnssdHandle);
      dnssd_unregister_airplay(dnssdHandle);
      dnssd_destroy(dnssdHandle);
      dnssdHandle = nullptr;
    }
  }
  if (airplayServer) {
    airplay_stop(airplayServer);
    airplay_destroy(airplayServer);
    airplayServer = nullptr;
  }
  if (raopServer) {
    raop_stop(raopServer);
    raop_destroy(raopServer);
    raopServer = nullptr;
  }
}

void DropAirPlayConnections() {
  if (airplayServer) airplay_drop_connections(airplayServer);
  if (raopServer) raop_drop_connections(raopServer);
}

void WithdrawAirPlay() {
  std::lock_guard<std::mutex> hold(announceLock);
  if (dnssdHandle) dnssd_unregister_airplay(dnssdHandle);
}

void RegisterAirPlayService() {
  std::lock_guard<std::mutex> hold(announceLock);
  if (!dnssdHandle) return;
  Announce(dnssd_register_airplay(dnssdHandle, ReceiverSettings.name, ReceiverSettings.airplayPort,
                                  ReceiverSettings.hwAddr, 6),
           "_airplay._tcp");
}
