// What a transmitter sends the simulated receiver service, and where it finds a sink.
//
// A transmitter connects to the sink's control socket (SinkSocketPath) and sends its
// hello, lines of UTF-8 text each ending in "\n":
//   MIRACAST/1
//   NAME <the transmitter's name, may be empty>
//   MAC <its address, hexadecimal digits with ":" or "-">
//   RTP <IPv4 address>:<port>          (where its stream is sent; required)
//   <an empty line>
// The service answers "OK\n" once it receives on that address, or "ERR <reason>\n" and
// closes. The connection lasts as long as the control socket stays open. The stream is
// H.264 in MPEG-TS over RTP (payload type 33), one RTP packet per datagram.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace miracast_wire {

constexpr size_t kMaxHello = 4096;
constexpr size_t kMaxNameBytes = 256;
constexpr size_t kMaxMacChars = 32;
constexpr uint8_t kMpegTsPayloadType = 33;

struct Hello {
  std::string name;  // UTF-8
  std::string mac;
  std::string rtpHost;  // dotted IPv4 literal
  uint16_t rtpPort = 0;
};

enum class HelloStatus { Incomplete, Complete, Invalid };

// Parses a hello from the bytes received so far. Complete: *consumed is its length.
// Invalid: *error says why. Incomplete: more bytes are needed (never past kMaxHello).
HelloStatus ParseHello(const char* data, size_t size, Hello* hello, size_t* consumed, std::string* error);

// The hello as a transmitter writes it.
std::string FormatHello(const Hello& hello);

// The control socket of the sink advertised under a name (UTF-8):
// "<runtime folder>/miracast-<16 hex digits>.sock", the digits a 64-bit FNV-1a hash of
// the name, so any name (also an empty one) gives a short, safe file name.
std::string SinkSocketPath(const std::string& friendlyNameUtf8);

// The MPEG-TS payload of one RTP datagram: false when it is no RTP version 2 packet of
// payload type 33 or its header, extension or padding overruns the datagram.
bool RtpPayload(const uint8_t* packet, size_t size, size_t* offset, size_t* length);

// A loopback UDP port free at the moment (a transmitter's choice of where to send), or
// -1.
int FreeLoopbackUdpPort();

}  // namespace miracast_wire
