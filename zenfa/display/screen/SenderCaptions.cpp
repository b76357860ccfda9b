// Sender keys and captions (see ReceiverSessions.h).
#include "zenfa/airplay/conn_head.h"
#include "zenfa/airplay/sender_names.h"
#include "zenfa/display/screen/ReceiverHooks.h"
#include "zenfa/display/screen/ReceiverSessions.h"
#include "zenfa/display/screen/VideoScreen.h"

#include <cstdio>

// A 16-byte address becomes eight colon-separated groups of four zero-padded hex digits (0x20,
// 0x01 gives "2001"), with no shortening of zero runs. Any other length, or a null address, gives
// an empty string.
std::string FormatPeerAddress(const unsigned char* address, int32_t length) {
  char text[40];
  if (length == 4 && address) {
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", address[0], address[1], address[2], address[3]);
    return text;
  }
  if (length == 16 && address) {
    std::string out;
    for (int i = 0; i < 16; i += 2) {
      std::snprintf(text, sizeof text, "%s%02x%02x", i ? ":" : "", address[i], address[i + 1]);
      out += text;
    }
    return out;
  }
  return {};
}

// The first non-empty source wins: the connection's own name, then the stored name for its remote
// address, then the shell's caption callback for the key. When all are empty, the key itself is
// returned.
std::string GetClientCaption(VideoScreen* screen, conn_head* conn, uint32_t, const std::string& key) {
  // Both record types carry their name in the common head.
  if (conn && conn->client_name[0]) return conn->client_name;
  if (conn) {
    char known[SENDER_NAME_SIZE];
    if (sender_names_lookup(conn->remote_address, int(conn->remote_length), known) && known[0]) return known;
  }
  if (screen->onCaption.code) {
    std::string caption;
    screen->onCaption.code(screen->onCaption.data, &caption, key.c_str());
    if (!caption.empty()) return caption;
  }
  return key;
}
