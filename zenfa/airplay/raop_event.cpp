// The event-port listener (see raop_event.h).
#include "zenfa/airplay/raop_event.h"

#include <chrono>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "zenfa/airplay/netutils.h"
#include "zenfa/airplay/worker_stop.h"

struct raop_event_listener_t {
  logger* log = nullptr;
  sockaddr_storage remote{};
  int remote_length = 0;
  int ipv6 = 0;

  std::mutex mutex;  // guards running and joined
  bool running = false;
  bool joined = true;
  SOCKET server = INVALID_SOCKET;
  unsigned short port = 0;
  std::thread thread;
};

namespace {

constexpr size_t kReadSize = 32768;

bool Running(raop_event_listener_t* l) {
  std::lock_guard<std::mutex> lock(l->mutex);
  return l->running;
}

void ListenerThread(raop_event_listener_t* l) {
  logger_write(l->log, LOGGER_INFO, "========Enter TCP RAOP thread========");
  SOCKET client = INVALID_SOCKET;
  bool accepting = true;
  char discard[kReadSize];
  // What the client sends is logged once and then counted: it may send without end.
  logger_repeated reads;
  logger_repeated intruders;
  // The loop wakes every 5 ms to see a stop; it says something only when something
  // happens, never once per pass.
  while (Running(l)) {
    if (!accepting) {
      // After a failed accept nothing more is taken; the thread waits for its stop.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    int result = net_wait_readable(client == INVALID_SOCKET ? l->server : client, 5000);
    if (result < 0) {
      logger_write(l->log, LOGGER_ERR, "Error in select");
      break;
    }
    if (result == 0) continue;
    if (client == INVALID_SOCKET) {
      sockaddr_storage from{};
      client = net_accept(l->log, l->server, &from);
      accepting = client != INVALID_SOCKET;
      if (accepting && !net_same_address(l->remote, from)) {
        // Anyone else's connection is closed at once: its close must not end the port.
        closesocket(client);
        client = INVALID_SOCKET;
        logger_write_repeated(l->log, &intruders, LOGGER_WARNING,
                              "Refusing a connection to the event port from an address other than the sender's");
      } else if (accepting) {
        logger_write(l->log, LOGGER_INFO, "Accepting client");
      }
      continue;
    }
    int n = recv(client, discard, sizeof discard, 0);
    if (n < 0) {
      logger_write(l->log, LOGGER_INFO, "Error in recv");
      break;
    }
    if (n == 0) {
      logger_write(l->log, LOGGER_INFO, "TCP socket closed");
      break;
    }
    logger_write_repeated(l->log, &reads, LOGGER_WARNING, "===============ralko=======packetlen: %d=================",
                          n);
  }
  if (client != INVALID_SOCKET) closesocket(client);
  logger_end_repeated(l->log, &reads, LOGGER_WARNING, "Reads of the event port");
  logger_end_repeated(l->log, &intruders, LOGGER_WARNING, "Connections refused on the event port");
  logger_write(l->log, LOGGER_INFO, "Exiting TCP RAOP thread");
}

}  // namespace

raop_event_listener_t* raop_event_listener_create(logger* log, const char* remote) {
  auto* l = new (std::nothrow) raop_event_listener_t;
  if (!l) return nullptr;
  l->log = log;
  l->remote_length = net_parse_remote_text(remote, &l->remote, &l->ipv6);
  if (l->remote_length <= 0) {
    delete l;
    return nullptr;
  }
  return l;
}

int raop_event_listener_start(raop_event_listener_t* l, unsigned short* port) {
  std::lock_guard<std::mutex> lock(l->mutex);
  if (l->running || !l->joined) return -1;
  unsigned short bound = 0;
  l->server = net_bind_socket(&bound, l->ipv6, 0);
  if (l->server == INVALID_SOCKET || listen(l->server, 1) != 0) {
    if (l->server != INVALID_SOCKET) closesocket(l->server);
    l->server = INVALID_SOCKET;
    logger_write(l->log, LOGGER_INFO, "Initializing sockets failed");
    return -1;
  }
  l->port = bound;
  l->running = true;
  l->joined = false;
  try {
    l->thread = std::thread(ListenerThread, l);
  } catch (const std::system_error& e) {
    // No thread (the process is out of threads or memory): the socket goes with it.
    l->running = false;
    l->joined = true;
    closesocket(l->server);
    l->server = INVALID_SOCKET;
    l->port = 0;
    logger_write(l->log, LOGGER_ERR, "The event port's thread cannot be started: %s", e.what());
    return -1;
  }
  if (port) *port = bound;
  return 0;
}

void raop_event_listener_stop(raop_event_listener_t* l) {
  worker_stop(l->mutex, l->running, l->joined, l->thread, [l] {
    shutdown(l->server, SD_BOTH);
    closesocket(l->server);
    l->server = INVALID_SOCKET;
  });
}

void raop_event_listener_destroy(raop_event_listener_t* l) {
  if (!l) return;
  raop_event_listener_stop(l);
  delete l;
}
