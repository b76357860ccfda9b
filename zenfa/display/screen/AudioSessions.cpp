// Audio sessions: the receiver callbacks behind the audio slots (see ReceiverSessions.h).
// Only the selected channel's sender is heard: RAOP PCM (from the RTP audio receiver, with
// the sender's host text) and AAC frames of a RAOP connection's "$" channel 2 (with the
// connection record) become PCM blocks on the display object's queue; the audio of every
// other sender is dropped. The first sender whose audio arrives while nothing is selected
// becomes the selected channel. AAC that decodes tells that its sender still streams
// (stream_traffic.h), heard or not.
//
// Threads: audio_init, audio_stop and the PCM audio_data of a stream run on its RTP
// receive thread, audio_data of "$" frames on the connection server's thread, and
// audio_volume on the RTP thread's event pass. Each holds the display object (ScreenUse)
// and VideoScreen::mutex, which guards the selection and the channels' audio state; the
// output callbacks never take it. Under it they only decide the output's format: the
// outputs are opened by the output thread (AudioOutput.h), so a sound server that keeps
// silent holds neither the display nor a connection.
#include "zenfa/airplay/conn_head.h"
#include "zenfa/airplay/stream_traffic.h"
#include "zenfa/display/channel/AudioDecoder.h"
#include "zenfa/display/channel/MediaChannel.h"
#include "zenfa/display/device/DebugLog.h"
#include "zenfa/display/screen/AudioOutput.h"
#include "zenfa/display/screen/ReceiverHooks.h"
#include "zenfa/display/screen/ReceiverSessions.h"
#include "zenfa/display/screen/VideoScreen.h"

#include "win32/ws2tcpip.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

namespace {

// RAOP PCM: 16-bit stereo at 44,100 Hz in blocks of 960 samples, the second output's format.
constexpr int32_t kPcmFrameSamples = 960;
constexpr int32_t kPcmRate = 44100;
constexpr int32_t kPcmFrameBytes = 4;
// AAC frames: 1024 samples at 48,000 Hz, the first output's format.
constexpr int32_t kAacFrameSamples = 1024;
constexpr int32_t kAacRate = 48000;
constexpr uint32_t kMaxVolume = 128;
// The AAC of a sender that is not heard is decoded (and dropped) at most this often, to
// tell whether its stream still flows.
constexpr ULONGLONG kUnheardAacCheckMs = 1000;

static_assert(std::endian::native == std::endian::little, "a record's type is read from its first byte");

// A connection record begins with its type (1 or 2, see conn_head); no host text begins
// with such a byte, and the first byte is all that is read of a text.
const conn_head* AsRecord(const void* sender) {
  const unsigned char first = *static_cast<const unsigned char*>(sender);
  return first == CONN_TYPE_RAOP || first == CONN_TYPE_AIRPLAY ? static_cast<const conn_head*>(sender) : nullptr;
}

// The channel key of a host text: the form FormatPeerAddress gives a connection's address,
// so an IPv6 sender's (or an IPv4 one's seen through an IPv6 socket) RAOP audio finds the
// channel its mirroring made. A text that is no address stays as it is.
std::string HostKey(const char* host) {
  std::string text(host, strnlen(host, 64));
  text = text.substr(0, text.find('%'));  // a link-local scope is not part of the key
  unsigned char address[16];
  if (inet_pton(AF_INET, text.c_str(), address) == 1) return FormatPeerAddress(address, 4);
  if (inet_pton(AF_INET6, text.c_str(), address) == 1) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(address, kMapped, sizeof kMapped) == 0) return FormatPeerAddress(address + 12, 4);
    return FormatPeerAddress(address, 16);
  }
  return text;
}

MediaChannel* FindChannel(VideoScreen* s, const std::string& key) {
  auto it = s->channels.find(key);
  return it == s->channels.end() ? nullptr : it->second.get();
}

void Queue(void* screen, const uint8_t* bytes, int32_t length) {
  PushAudio(static_cast<VideoScreen*>(screen), bytes, length);
}

// The channel's audio is of this format now; the output follows when the channel is the
// selected one and its format, or the selection, changed (or the output plays silence).
void TakeFormat(VideoScreen* s, MediaChannel* c, int32_t frameSamples, int32_t rate, bool selectedNow) {
  const bool changed = c->audioFrameSamples != frameSamples || c->audioSampleRate != rate;
  c->SetAudioFormat(frameSamples, rate);
  if (changed || selectedNow || s->audioIdle || s->audioFrameSamples != frameSamples || s->audioRate != rate)
    PlayChannelAudio(s, c);
}

void QueuePcm(VideoScreen* s, MediaChannel* c, const unsigned char* bytes, int length, bool selectedNow) {
  if (length % kPcmFrameBytes != 0) {
    // A broken frame would swap the channels of everything queued after it.
    DebugLog("audio: %d bytes of PCM are not whole 16-bit stereo frames\n", length);
    if (selectedNow) PlayChannelAudio(s, c);
    return;
  }
  TakeFormat(s, c, kPcmFrameSamples, kPcmRate, selectedNow);
  // Without the second output the first plays everything at 48 kHz: resampled, never fast.
  if (FirstOutputPlaysAll(s))
    ResamplePcm(c, bytes, length, kPcmRate, Queue, s);
  else
    PushAudio(s, bytes, length);
}

// True when the frame decoded.
bool QueueAac(VideoScreen* s, MediaChannel* c, const unsigned char* bytes, int length, bool selectedNow) {
  if (length > kMaxAacFrameBytes) {
    // The ADTS header could not carry its length.
    DebugLog("audio packet too large\n");
    if (selectedNow) PlayChannelAudio(s, c);
    return false;
  }
  TakeFormat(s, c, kAacFrameSamples, kAacRate, selectedNow);
  return DecodeAacFrame(c, bytes, length, Queue, s) > 0;
}

// AAC of a RAOP connection's "$" frames that decodes: the sender's stream flows.
void HeardAac(const conn_head* conn) { stream_traffic_heard(conn->remote_address, int(conn->remote_length)); }

// Whether another sender's AAC, which is not played, still decodes: looked at only when
// that sender's stream has not been heard of for a while, so a sender's stream costs
// the display's lock one decode a second at most.
bool UnheardAacDecodes(MediaChannel* c, const conn_head* conn, const unsigned char* bytes, int length) {
  return conn->conn_type == CONN_TYPE_RAOP &&
         stream_traffic_age(conn->remote_address, int(conn->remote_length)) >= kUnheardAacCheckMs &&
         length <= kMaxAacFrameBytes && DecodeAacFrame(c, bytes, length, nullptr, nullptr) > 0;
}

}  // namespace

void audio_init(const char* host, int, int channels, int rate, int tcp) {
  if (!host) return;
  DebugLog("**** audio_init : %s\n", host);
  // No channels: the stream says nothing, the first output's format. RAOP PCM is played as
  // 16-bit stereo at 44,100 Hz, over UDP and TCP alike.
  const bool unknown = channels == 0;
  if (!unknown && (channels != 2 || rate != kPcmRate)) {
    DebugLog("audio_init: %d channels at %d Hz (%s) not played\n", channels, rate, tcp ? "TCP" : "UDP");
    return;
  }
  ScreenUse use;
  VideoScreen* s = use.get();
  if (!s) return;
  const std::string key = HostKey(host);
  ScreenLock hold(s);
  // Only the selected sender's stream, or any while nothing is selected, sets the output.
  if (s->selected && s->selected != FindChannel(s, key)) return;
  if (!s->audioIdle) return;
  FlushAudioQueue(s);
  if (unknown)
    InitAudioPlayer(s, kAacFrameSamples, kAacRate);
  else
    InitAudioPlayer(s, kPcmFrameSamples, kPcmRate);
  s->audioIdle = 0;
}

void audio_data(const void* sender, const unsigned char* bytes, int length, double, int) {
  if (!sender || !bytes) return;
  const conn_head* conn = AsRecord(sender);
  const std::string key = conn ? FormatPeerAddress(conn->remote_address, int32_t(conn->remote_length))
                               : HostKey(static_cast<const char*>(sender));
  if (length < 1) return;
  ScreenUse use;
  VideoScreen* s = use.get();
  if (!s) return;
  ScreenLock hold(s);
  MediaChannel* c = FindChannel(s, key);
  if (!c) return;
  bool selectedNow = false;
  if (!s->selected) {
    s->selected = c;
    UpdateMiracastMute(s);
    selectedNow = true;
  } else if (s->selected != c) {
    if (conn && UnheardAacDecodes(c, conn, bytes, length)) HeardAac(conn);
    return;
  }
  if (conn && conn->conn_type == CONN_TYPE_AIRPLAY) {
    // Not audio this receiver plays; the selection it made still takes the channel's format.
    if (selectedNow) PlayChannelAudio(s, c);
    return;
  }
  if (!conn)
    QueuePcm(s, c, bytes, length, selectedNow);  // its packets were heard by the audio receiver
  else if (QueueAac(s, c, bytes, length, selectedNow))
    HeardAac(conn);
}

void audio_stop(const char* host) {
  if (!host) return;
  DebugLog("**** audio_stop : %s\n", host);
  ScreenUse use;
  VideoScreen* s = use.get();
  if (!s) return;
  const std::string key = HostKey(host);
  ScreenLock hold(s);
  // Another sender's stream ending takes nothing from the one being heard.
  if (s->selected && s->selected == FindChannel(s, key)) FlushAudioQueue(s);
}

void audio_volume(const char* host, int volume) {
  ScreenUse use;
  VideoScreen* s = use.get();
  if (!s) return;
  ScreenLock hold(s);
  if (s->channels.empty()) return;
  s->volume = static_cast<uint32_t>(std::clamp(volume, 0, static_cast<int>(kMaxVolume)));
  DebugLog("audio_volume %s %u\n", host ? host : "", s->volume.load());
}
