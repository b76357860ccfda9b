// The receiver worker (receiverThread): device, receiver settings, session, the start
// with its time limit, then waiting for the stop and tearing down. The session's
// handlers keep one ReceiverConnection per transmitter and give it a frame-server
// player when its stream arrives.
#include "castiva/CastivaState.h"

#include <vector>

#include "winrt/Windows.Media.Miracast.h"

namespace castiva {

using namespace winrt::Windows::Media::Miracast;
using winrt::Windows::Foundation::AsyncStatus;
using winrt::Windows::Media::Playback::MediaPlayerFailedEventArgs;

namespace {

constexpr DWORD kStartLimitMs = 15000;

void ReportEvent(int32_t id, int32_t event, const std::u16string& name, int32_t width, int32_t height) {
  if (CV_EventCallback callback = eventCallback.load()) callback(id, event, name.c_str(), width, height);
}

// Revokes a player's handlers and closes it. Called with no lock held: a frame handler
// of that player may be waiting for a host lock whose holder waits on this library.
void ClosePlayer(MediaPlayer& player, const winrt::event_token (&tokens)[3]) {
  if (!player) return;
  try {
    player.MediaOpened(tokens[0]);
    player.MediaFailed(tokens[1]);
    player.VideoFrameAvailable(tokens[2]);
    player.Close();
  } catch (const winrt::hresult_error&) {
  }
  player = nullptr;
}

void OnMediaOpened(const std::shared_ptr<ReceiverConnection>& record, const MediaPlayer& player) {
  try {
    auto playback = player.PlaybackSession();
    WriteLog("MediaOpened: id=%d %dx%d", record->id, int(playback.NaturalVideoWidth()),
             int(playback.NaturalVideoHeight()));
    if (eventCallback.load())
      ReportEvent(record->id, CV_EVENT_MEDIA_OPENED, record->name, int32_t(playback.NaturalVideoWidth()),
                  int32_t(playback.NaturalVideoHeight()));
  } catch (const winrt::hresult_error&) {
  } catch (const std::exception&) {
  }
}

void OnMediaFailed(const std::shared_ptr<ReceiverConnection>& record, const MediaPlayerFailedEventArgs& args) {
  HRESULT code;
  std::u16string message;
  try {
    code = args.ExtendedErrorCode();
    message = args.ErrorMessage();
  } catch (const winrt::hresult_error&) {
    return;
  }
  WriteLog("MediaFailed: id=%d hr=0x%08x %s", record->id, unsigned(code), Utf8(message).c_str());
  ReportEvent(record->id, CV_EVENT_MEDIA_FAILED, record->name, 0, 0);
}

void OnConnectionCreated(const MiracastReceiverSession&, const MiracastReceiverConnectionCreatedEventArgs& args) {
  try {
    auto record = std::make_shared<ReceiverConnection>();
    record->connection = args.Connection();
    record->name = record->connection.Transmitter().Name();
    record->share = pictures::HardwareAddressShare(Utf8(record->connection.Transmitter().MacAddress()));
    std::shared_ptr<ReceiverConnection> replaced;
    {
      std::lock_guard<std::mutex> lock(stateMutex);
      record->id = nextConnectionId++;
      auto& slot = connections[winrt::get_abi(record->connection)];
      replaced = std::move(slot);
      slot = record;
    }
    // A connection reported again replaces its record: the old one's player is closed
    // and the host hears that the old id is gone, so nothing of it plays on unseen.
    if (replaced) {
      CloseConnection(replaced);
      WriteLog("Disconnected: id=%d name=%s frames=%d", replaced->id, Utf8(replaced->name).c_str(), replaced->frames);
      ReportEvent(replaced->id, CV_EVENT_DISCONNECTED, replaced->name, 0, 0);
    }
    const std::u16string mac = record->connection.Transmitter().MacAddress();
    WriteLog("ConnectionCreated: id=%d name=%s mac=%s", record->id, Utf8(record->name).c_str(), Utf8(mac).c_str());
    ReportEvent(record->id, CV_EVENT_CONNECTED, record->name, 0, 0);
  } catch (const winrt::hresult_error& e) {
    WriteLog("OnConnectionCreated hr=0x%08x %s", unsigned(e.code()), Utf8(e.message()).c_str());
  } catch (const std::exception& e) {
    WriteLog("OnConnectionCreated: %s", e.what());
  }
}

void OnDisconnected(const MiracastReceiverSession&, const MiracastReceiverDisconnectedEventArgs& args) {
  try {
    std::shared_ptr<ReceiverConnection> record;
    {
      std::lock_guard<std::mutex> lock(stateMutex);
      auto it = connections.find(winrt::get_abi(args.Connection()));
      if (it != connections.end()) {
        record = std::move(it->second);
        connections.erase(it);
      }
    }
    if (!record) return;
    CloseConnection(record);
    WriteLog("Disconnected: id=%d name=%s frames=%d", record->id, Utf8(record->name).c_str(), record->frames);
    ReportEvent(record->id, CV_EVENT_DISCONNECTED, record->name, 0, 0);
  } catch (const winrt::hresult_error& e) {
    WriteLog("OnDisconnected hr=0x%08x", unsigned(e.code()));
  } catch (const std::exception& e) {
    WriteLog("OnDisconnected: %s", e.what());
  }
}

void OnMediaSourceCreated(const MiracastReceiverSession&, const MiracastReceiverMediaSourceCreatedEventArgs& args) {
  try {
    std::shared_ptr<ReceiverConnection> record;
    {
      std::lock_guard<std::mutex> lock(stateMutex);
      auto it = connections.find(winrt::get_abi(args.Connection()));
      if (it != connections.end()) record = it->second;
    }
    if (!record) {
      WriteLog("MediaSourceCreated: unknown connection");
      return;
    }
    MediaSource source = args.MediaSource();
    MediaPlayer player;
    player.IsVideoFrameServerEnabled(true);
    player.RealTimePlayback(true);
    winrt::event_token tokens[3];
    tokens[0] = player.MediaOpened([record](const MediaPlayer& sender, const auto&) { OnMediaOpened(record, sender); });
    tokens[1] = player.MediaFailed(
        [record](const MediaPlayer&, const MediaPlayerFailedEventArgs& failed) { OnMediaFailed(record, failed); });
    tokens[2] = player.VideoFrameAvailable(
        [record](const MediaPlayer& sender, const auto&) { OnVideoFrameAvailable(record, sender); });
    MediaPlayer previous{nullptr};
    winrt::event_token previousTokens[3];
    {
      std::lock_guard<std::mutex> lock(record->mutex);
      if (record->closing) return;  // the new player is dropped unstarted
      // A second stream for the connection replaces the first: the old player is
      // closed below rather than left playing with nobody holding it.
      previous = record->player;
      previousTokens[0] = record->openedToken;
      previousTokens[1] = record->failedToken;
      previousTokens[2] = record->frameToken;
      record->mediaSource = source;
      record->player = player;
      record->openedToken = tokens[0];
      record->failedToken = tokens[1];
      record->frameToken = tokens[2];
    }
    ClosePlayer(previous, previousTokens);
    player.Source(source);
    player.IsMuted(record->muted.load());
    player.Play();
    WriteLog("MediaSource attached: id=%d", record->id);
  } catch (const winrt::hresult_error& e) {
    WriteLog("OnMediaSourceCreated hr=0x%08x %s", unsigned(e.code()), Utf8(e.message()).c_str());
  } catch (const std::exception& e) {
    WriteLog("OnMediaSourceCreated: %s", e.what());
  }
}

// Steps 4 to 8 of the worker: receiver, settings, session and its start. A platform
// error raised here ends the set-up.
void SetUpSession() {
  receiver = MiracastReceiver();
  auto settings = receiver.GetDefaultSettings();
  std::u16string name;
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    name = friendlyName;
  }
  settings.FriendlyName(name);
  settings.AuthorizationMethod(MiracastReceiverAuthorizationMethod::None);
  settings.RequireAuthorizationFromKnownTransmitters(false);
  auto applied = receiver.DisconnectAllAndApplySettings(settings);
  WriteLog("DisconnectAllAndApplySettings status=%d hr=0x%08x", int(applied.Status()),
           unsigned(applied.ExtendedError()));
  if (applied.Status() != MiracastReceiverApplySettingsStatus::Success) {
    sessionState = CV_SESSION_FAILED;
    return;
  }

  session = receiver.CreateSession(nullptr);
  session.AllowConnectionTakeover(true);
  session.MaxSimultaneousConnections(6);
  session.ConnectionCreated(OnConnectionCreated);
  session.Disconnected(OnDisconnected);
  session.MediaSourceCreated(OnMediaSourceCreated);

  auto start = session.StartAsync();
  const DWORD t0 = GetTickCount();
  for (;;) {
    if (start.Status() != AsyncStatus::Started) break;
    if (stopRequested || GetTickCount() - t0 >= kStartLimitMs) break;
    Sleep(50);
  }
  // Looked at once more: a start that ended in that last moment still counts.
  if (start.Status() == AsyncStatus::Started) {
    WriteLog("StartAsync 超时/停机（15s 未返回）：系统 WFD 栈疑似卡死，SSID 不会广播");
    if (!stopRequested) sessionState = CV_SESSION_FAILED;
    return;
  }
  auto result = start.GetResults();
  WriteLog("StartAsync status=%d hr=0x%08x", int(result.Status()), unsigned(result.ExtendedError()));
  sessionState = result.Status() == MiracastReceiverSessionStartStatus::Success ? CV_SESSION_ADVERTISING
                                                                                 : CV_SESSION_FAILED;
}

}  // namespace

ReceiverConnection::~ReceiverConnection() { ReleaseTextureRing(*this); }

DWORD WINAPI ReceiverWorker(LPVOID) {
  WriteLog("=== worker start ===");
  try {
    winrt::init_apartment(winrt::apartment_type::multi_threaded);
  } catch (const winrt::hresult_error& e) {
    WriteLog("init_apartment hr=0x%08x（忽略）", unsigned(e.code()));
  }
  if (InitD3DDevice() < 0) {
    sessionState = CV_SESSION_FAILED;
  } else {
    try {
      SetUpSession();
    } catch (const winrt::hresult_error& e) {
      WriteLog("session setup hr=0x%08x %s", unsigned(e.code()), Utf8(e.message()).c_str());
      sessionState = CV_SESSION_FAILED;
    } catch (const std::exception& e) {
      WriteLog("session setup: %s", e.what());
      sessionState = CV_SESSION_FAILED;
    }
  }

  while (!stopRequested) Sleep(100);

  if (session) {
    try {
      session.Close();
    } catch (const winrt::hresult_error&) {
    }
  }
  // The records leave the map under stateMutex and are closed with no lock held: a
  // frame handler may be waiting for a host lock whose holder is calling CV_SetMuted.
  std::vector<std::shared_ptr<ReceiverConnection>> closing;
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    for (auto& [key, record] : connections) closing.push_back(std::move(record));
    connections.clear();
  }
  for (auto& record : closing) CloseConnection(record);
  closing.clear();
  session = nullptr;
  receiver = nullptr;
  direct3DDevice = nullptr;
  WriteLog("=== worker stop ===");
  return 0;
}

void CloseConnection(const std::shared_ptr<ReceiverConnection>& record) {
  MediaPlayer player{nullptr};
  winrt::event_token tokens[3];
  {
    std::lock_guard<std::mutex> lock(record->mutex);
    record->closing = true;
    player = record->player;
    tokens[0] = record->openedToken;
    tokens[1] = record->failedToken;
    tokens[2] = record->frameToken;
  }
  ClosePlayer(player, tokens);
  std::lock_guard<std::mutex> lock(record->mutex);
  record->player = nullptr;
  record->mediaSource = nullptr;
  ReleaseTextureRing(*record);
}

}  // namespace castiva
