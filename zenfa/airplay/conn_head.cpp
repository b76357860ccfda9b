// Filling the common connection head.
#include "zenfa/airplay/conn_head.h"

#include <cstring>

void conn_head_init(conn_head* head, uint32_t type, const unsigned char* remote, int remote_length) {
  head->conn_type = type;
  head->parse_mode = 0;
  head->remote_length = 0;
  // Any remote address other than 4 or 16 bytes (or null) leaves remote_length at 0.
  if (remote && (remote_length == 4 || remote_length == 16)) {
    std::memcpy(head->remote_address, remote, size_t(remote_length));
    head->remote_length = uint32_t(remote_length);
  }
  head->client_name[0] = '\0';
}

void conn_head_set_client_name(conn_head* head, const char* name) {
  // Only the first non-empty name sticks; once client_name holds one, later calls change nothing.
  if (!head || !name || !name[0] || head->client_name[0]) return;
  // Reading at most one byte past the limit is enough to tell a name is too long.
  size_t length = strnlen(name, CONN_CLIENT_NAME_MAX + 1);
  if (length > CONN_CLIENT_NAME_MAX) {
    length = CONN_CLIENT_NAME_MAX;
    // Back up over continuation bytes (10xxxxxx) to the start of the cut character.
    if ((static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) {
      while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) --length;
    }
  }
  // When cut, length stops at the lead byte of the split character, so no partial UTF-8 sequence
  // is copied.
  std::memcpy(head->client_name, name, length);
  head->client_name[length] = '\0';
}
