// AirPlay mirroring sessions: the receiver callbacks behind the video slots (see
// ReceiverSessions.h).
#include "zenfa/airplay/conn_head.h"
#include "zenfa/airplay/stream_traffic.h"
#include "zenfa/display/channel/MediaChannel.h"
#include "zenfa/display/device/DebugLog.h"
#include "zenfa/display/screen/FmtpParameterSets.h"
#include "zenfa/display/screen/ReceiverHooks.h"
#include "zenfa/display/screen/ReceiverSessions.h"
#include "zenfa/display/screen/VideoScreen.h"

#include "win32/winsock2.h"

#include <atomic>
#include <cstring>
#include <memory>

receiver_callbacks ReceiverCallbacks{};

namespace {

// After the user closes the display, senders stay away this long.
constexpr DWORD kPauseAfterCloseMs = 3000;
constexpr size_t kMaxChannels = 16;
// Parameter sets kept for senders: every address that announces some gets a record, and
// only the user's close of the display empties them, so the oldest of a sender without a
// channel gives way beyond twice the channels shown.
constexpr size_t kMaxParamSets = 2 * kMaxChannels;
// AirPlay connections play their audio in blocks of 960 samples at 44.1 kHz.
constexpr int32_t kAirPlayFrameSamples = 960;
constexpr int32_t kAirPlaySampleRate = 44100;

std::string SenderKey(const conn_head* conn) {
  return FormatPeerAddress(conn->remote_address, int32_t(conn->remote_length));
}

// A sender's first channel (the caller holds the mutex): captioned, keyed, its decoder
// opened for the configuration (whether InitVideo took it in *configured); a RAOP
// connection's socket kept for the reverse-control message, an AirPlay connection's audio
// format set.
MediaChannel* CreateSenderChannel(VideoScreen* screen, conn_head* conn, const std::string& key,
                                  const uint8_t* config, int32_t length, UINT_PTR socket, bool* configured = nullptr) {
  auto created = std::make_unique<MediaChannel>();
  MediaChannel* channel = created.get();
  channel->caption = GetClientCaption(screen, conn, conn->conn_type, key);
  channel->budgetAddress = key;
  screen->channels[key] = std::move(created);
  const bool taken = InitVideo(channel, config, length);
  if (configured) *configured = taken;
  if (conn->conn_type == CONN_TYPE_RAOP) {
    channel->socket = int32_t(socket);
  } else if (conn->conn_type == CONN_TYPE_AIRPLAY) {
    channel->SetAudioFormat(kAirPlayFrameSamples, kAirPlaySampleRate);
  }
  if (channel->caption == key) StartClientNameLookup(key);
  return channel;
}

std::atomic<bool> warnedWithoutKey{false};

// The order in which records were stored (the caller holds the mutex).
uint64_t paramSetsStored = 0;

// Keeps paramSets within its bound (the caller holds the mutex): the oldest record of a
// sender without a channel goes first, the oldest of all only when every sender has one.
void BoundParamSets(VideoScreen* screen) {
  while (screen->paramSets.size() > kMaxParamSets) {
    auto oldest = screen->paramSets.end();
    auto oldestIdle = screen->paramSets.end();
    for (auto it = screen->paramSets.begin(); it != screen->paramSets.end(); ++it) {
      if (oldest == screen->paramSets.end() || it->second->stored < oldest->second->stored) oldest = it;
      if (!screen->channels.count(it->first) &&
          (oldestIdle == screen->paramSets.end() || it->second->stored < oldestIdle->second->stored))
        oldestIdle = it;
    }
    screen->paramSets.erase(oldestIdle != screen->paramSets.end() ? oldestIdle : oldest);
  }
}

// Slots 7, 9 and 10: reported by the stack, not used by the receiver.
void IgnoreAudioFlush(const char*) {}
void IgnoreAudioBytes(const char*, const unsigned char*, int) {}

}  // namespace

void FillReceiverCallbacks(VideoScreen* screen) {
  ReceiverCallbacks = receiver_callbacks{};
  ReceiverCallbacks.context = screen;
  ReceiverCallbacks.conn_accept = conn_accept;
  ReceiverCallbacks.mirroring_key = mirroring_key;
  ReceiverCallbacks.stream_announce = stream_announce;
  ReceiverCallbacks.audio_init = audio_init;
  ReceiverCallbacks.audio_data = audio_data;
  ReceiverCallbacks.audio_stop = audio_stop;
  ReceiverCallbacks.audio_flush = IgnoreAudioFlush;
  ReceiverCallbacks.audio_volume = audio_volume;
  ReceiverCallbacks.audio_metadata = IgnoreAudioBytes;
  ReceiverCallbacks.audio_cover_art = IgnoreAudioBytes;
  ReceiverCallbacks.mirroring_play = mirroring_play;
  ReceiverCallbacks.mirroring_data = mirroring_data;
  ReceiverCallbacks.mirroring_stop = mirroring_stop;
}

int conn_accept(conn_head*, const unsigned char* address, int length) {
  if (LastCloseTick.Within(kPauseAfterCloseMs)) return 0;
  ScreenUse use;
  VideoScreen* screen = use.get();
  if (!screen) return 0;
  {
    // Counted under the mutex: the display thread and other servers change the map.
    ScreenLock hold(screen);
    if (screen->channels.size() >= kMaxChannels) return 0;
  }
  if (!screen->onAccept.code) return 1;
  return screen->onAccept.code(screen->onAccept.data, FormatPeerAddress(address, length).c_str()) ? 1 : 0;
}

void stream_announce(conn_head* conn, const char* fmtp) {
  if (!conn || !fmtp) return;
  const std::string key = SenderKey(conn);
  auto record = std::make_unique<ParamSetRecord>();
  switch (ParseSpropParameterSets(fmtp, record->bytes, sizeof record->bytes, &record->length)) {
    case FMTP_NO_PARAMETER_SETS:
      return;  // an announcement of audio says nothing about video
    case FMTP_BAD_PARAMETER_SETS:
      DebugLog("stream_announce: parameter sets of %s refused (not Base64, or over %zu bytes)\n", key.c_str(),
               sizeof record->bytes);
      return;
    default:
      break;
  }
  ScreenUse use;
  VideoScreen* screen = use.get();
  if (!screen) return;
  ScreenLock hold(screen);
  record->stored = ++paramSetsStored;
  screen->paramSets[key] = std::move(record);
  BoundParamSets(screen);
}

void mirroring_key(conn_head* conn, const unsigned char* key, const unsigned char* iv) {
  if (!conn || !key || !iv) return;
  const std::string text = SenderKey(conn);
  auto cipher = std::make_unique<SenderCipher>();
  mycrypt::AES_set_encrypt_key(key, 128, &cipher->schedule);
  std::memcpy(cipher->key, key, sizeof cipher->key);
  std::memcpy(cipher->counter, iv, sizeof cipher->counter);
  {
    ScreenUse use;
    VideoScreen* screen = use.get();
    if (!screen) return;
    ScreenLock hold(screen);
    screen->ciphers[text] = std::move(cipher);
  }
  DebugLog("aes key set: %s", text.c_str());
}

void mirroring_play(conn_head* conn, int width, int height, const unsigned char* config, int length, int, int,
                    UINT_PTR socket) {
  if (!conn || LastCloseTick.Within(kPauseAfterCloseMs)) return;
  const std::string key = SenderKey(conn);
  DebugLog("mirroring_play %s %dx%d len=%d type=%d", key.c_str(), width, height, length, int(conn->conn_type));
  ScreenUse use;
  VideoScreen* screen = use.get();
  if (!screen) return;
  bool taken = false;
  {
    ScreenLock hold(screen);
    const uint8_t* bytes = config;
    int32_t count = length;
    auto sets = screen->paramSets.find(key);
    if (sets != screen->paramSets.end()) {
      bytes = sets->second->bytes;
      count = int32_t(sets->second->length);
    }
    auto it = screen->channels.find(key);
    if (it == screen->channels.end()) {
      CreateSenderChannel(screen, conn, key, bytes, count, socket, &taken);
    } else {
      taken = InitVideo(it->second.get(), bytes, count);
    }
  }
  // Parameter sets that read and were taken: the sender's stream flows.
  int codedWidth = 0, codedHeight = 0;
  if (taken && config && length > 0 && ParseSpsSize(config, uint32_t(length), &codedWidth, &codedHeight))
    stream_traffic_heard(conn->remote_address, int(conn->remote_length));
  DebugLog("mirroring_play done %s", key.c_str());
}

void mirroring_data(conn_head* conn, unsigned char* bytes, int length, int unitType, int, UINT_PTR socket) {
  if (!conn || !bytes || length < 1 || LastCloseTick.Within(kPauseAfterCloseMs)) return;
  const std::string key = SenderKey(conn);
  ScreenUse use;
  VideoScreen* screen = use.get();
  if (!screen) return;
  ScreenLock hold(screen);
  auto it = screen->channels.find(key);
  MediaChannel* channel = nullptr;
  if (it != screen->channels.end()) {
    channel = it->second.get();
  } else {
    // A sender that streams without a configuration of its own (a pushed screen whose
    // parameter sets came only in its ANNOUNCE) is decoded with the announced ones.
    auto sets = screen->paramSets.find(key);
    const bool announced = sets != screen->paramSets.end();
    channel = CreateSenderChannel(screen, conn, key, announced ? sets->second->bytes : nullptr,
                                  announced ? int32_t(sets->second->length) : 0, socket);
  }
  auto cipher = screen->ciphers.find(key);
  if (cipher != screen->ciphers.end()) {
    SenderCipher* c = cipher->second.get();
    mycrypt::new_AES_ctr128_encrypt(bytes, bytes, size_t(length), &c->schedule, c->counter, c->keystream, &c->used);
  } else if (!warnedWithoutKey.exchange(true)) {
    DebugLog("video pushed WITHOUT aes key: %s type=%d len=%d", key.c_str(), unitType, length);
  }
  // Only a unit that parses (once decrypted) proves that the sender's stream flows.
  if (PushVideo(channel, bytes, uint32_t(length), uint32_t(unitType)))
    stream_traffic_heard(conn->remote_address, int(conn->remote_length));
}

void mirroring_stop(conn_head* conn) {
  if (!conn) return;
  const std::string key = SenderKey(conn);
  DebugLog("mirroring_stop enter %s", key.c_str());
  ScreenUse use;
  VideoScreen* screen = use.get();
  if (!screen) return;
  ScreenLock hold(screen);
  if (screen->channels.count(key)) {
    RemoveChannel(screen, key);
    DebugLog("mirroring_stop\n");
  }
  screen->ciphers.erase(key);
  if (screen->channels.empty()) {
    // Nothing left to hear: the audio output plays silence.
    screen->audioIdle = 1;
    screen->selected = nullptr;
    screen->audioFrameSamples = -1;
    screen->audioRate = -1;
  }
}

bool SendReverseControlMessage(UINT_PTR socket, const ReverseControlMessage& message) {
  uint8_t bytes[ReverseControlMessage::kSize] = {};
  for (int i = 0; i < 4; ++i) bytes[i] = uint8_t(message.type >> (8 * i));
  // Sent under VideoScreen::mutex: a sender that does not read must not hold the display
  // thread and every receiver callback. The connection server keeps its sockets
  // non-blocking; this says so again rather than rely on it.
  u_long nonBlocking = 1;
  ioctlsocket(static_cast<SOCKET>(socket), FIONBIO, &nonBlocking);
  const int sent = send(static_cast<SOCKET>(socket), reinterpret_cast<const char*>(bytes), int(sizeof bytes), 0);
  if (sent == int(sizeof bytes)) return true;
  DebugLog("reverse control message %u on socket %llu dropped: %s\n", unsigned(message.type),
           static_cast<unsigned long long>(socket),
           sent >= 0 ? "the sender took part of it" :
           WSAGetLastError() == WSAEWOULDBLOCK ? "the sender is not reading" : "the send failed");
  return false;
}
