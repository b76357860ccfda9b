// The Miracast library's process-wide state, its connection record and the functions
// its files share. Only the library's own files (and its tests) include this header;
// hosts include castiva.h.
//
// Locks, in order: stateMutex, then a record's mutex, then logMutex. muteMutex is taken
// alone except by CV_Start (after stateMutex). No lock of the library is held while a
// player or the session is closed, or while a host callback runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "castiva/castiva.h"
#include "common/pictures/PictureBudget.h"
#include "d3d11/d3d11.h"
#include "winrt/Windows.Media.Miracast.h"
#include "winrt/Windows.Media.Playback.h"

namespace castiva {

using winrt::Windows::Graphics::DirectX::Direct3D11::IDirect3DDevice;
using winrt::Windows::Graphics::DirectX::Direct3D11::IDirect3DSurface;
using winrt::Windows::Media::Core::MediaSource;
using winrt::Windows::Media::Miracast::MiracastReceiver;
using winrt::Windows::Media::Miracast::MiracastReceiverConnection;
using winrt::Windows::Media::Miracast::MiracastReceiverSession;
using winrt::Windows::Media::Playback::MediaPlayer;

// One connected transmitter. Shared by `connections` and its player's three handlers.
struct ReceiverConnection {
  int32_t id = 0;
  std::u16string name;
  MiracastReceiverConnection connection{nullptr};
  std::string share;  // the transmitter's share of the picture budget

  std::mutex mutex;  // guards closing, player, mediaSource, the tokens and the ring
  MediaSource mediaSource{nullptr};
  MediaPlayer player{nullptr};
  winrt::event_token openedToken, failedToken, frameToken;
  bool closing = false;

  int32_t ringWidth = 0;
  int32_t ringHeight = 0;
  uint32_t lastSizeCheck = 0;
  ID3D11Texture2D* textures[3] = {};
  IDirect3DSurface surfaces[3];
  int32_t nextSlot = 0;
  int32_t lastSlot = -1;
  int32_t frames = 0;
  pictures::Charge ringCharge;  // what the ring's textures hold
  // The last size the ring was refused at, so that its line is written once.
  int32_t refusedWidth = 0, refusedHeight = 0;

  std::atomic<bool> muted{false};

  ~ReceiverConnection();
};

struct MuteRequest {
  std::shared_ptr<ReceiverConnection> record;
  bool muted;
};

// ---- library state (Castiva.cpp) ----
extern std::mutex stateMutex;
extern bool running;
extern std::atomic<bool> stopRequested;
extern std::atomic<int32_t> sessionState;
extern std::atomic<CV_FrameCallback> frameCallback;
extern std::atomic<CV_EventCallback> eventCallback;
extern ID3D11Device* device;
extern std::u16string friendlyName;
extern int32_t nextConnectionId;
extern std::map<void*, std::shared_ptr<ReceiverConnection>> connections;
extern MiracastReceiver receiver;
extern MiracastReceiverSession session;
extern IDirect3DDevice direct3DDevice;
extern std::mutex muteMutex;
extern std::condition_variable muteCondition;
extern std::deque<MuteRequest> muteQueue;
extern bool muteStopRequested;

// ---- log (WriteLog.cpp) ----
// Appends one line to "Castiva.log" in the data folder: a time stamp, the thread id and
// the printf-formatted text (narrow, UTF-8). Wide texts are passed through Utf8().
void WriteLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Utf8(const std::u16string& text);
// The log file's path, worked out at the first line (empty before).
std::string LogPath();

// ---- receiver worker and connections (ReceiverWorker.cpp) ----
DWORD WINAPI ReceiverWorker(LPVOID);
void CloseConnection(const std::shared_ptr<ReceiverConnection>& record);

// ---- frame ring and mute worker (FrameRing.cpp) ----
HRESULT InitD3DDevice();
bool RebuildTextureRing(ReceiverConnection& record, int32_t width, int32_t height);
// Releases every slot's texture and surface (caller holds the record's mutex).
void ReleaseTextureRing(ReceiverConnection& record);
void OnVideoFrameAvailable(const std::shared_ptr<ReceiverConnection>& record, const MediaPlayer& player);
DWORD WINAPI MuteWorker(LPVOID);

}  // namespace castiva
