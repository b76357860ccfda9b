// What a sender asks the RAOP server first, "/info" (an RTSP GET with a CSeq; curl refuses
// RTSP replies), sent by the python3 RTSP client of the RAOP tests and read by plistlib.
#pragma once

#include <string>

#include "common/run_command.h"

// The receiver's key (hex) and its display's width and height, as "pk width height\n";
// "" when nothing answered on the port.
inline std::string RaopInfo(unsigned short port = 5000) {
  return RunCommand(
      "echo '[{\"method\": \"GET\", \"url\": \"/info\", \"headers\": {\"CSeq\": \"1\"}}]' | "
      "/usr/bin/python3 " LUMORA_SOURCE_DIR "/tests/zenfa/airplay/raop_rtsp_client.py " +
      std::to_string(port) +
      " 10 | /usr/bin/python3 -c 'import json,sys; r=json.load(sys.stdin)[\"replies\"][0]; p=r[\"plist\"]; "
      "d=p[\"displays\"][0]; print(p[\"pk\"], d[\"width\"], d[\"height\"])' 2>/dev/null");
}
