// Test hooks of the Windows Runtime layer (the simulated Miracast receiver service and
// its media player). Only tests include this header.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "win32/windows.h"

namespace winrt::Windows::Media::Playback {
class MediaPlayer;
}
namespace winrt::Windows::Media::Core {
class MediaSource;
}

namespace winrt_testing {

// Clears every hook below.
void Reset();

// init_apartment fails with hr (0: joins).
void FailApartment(HRESULT hr);

// DisconnectAllAndApplySettings answers this status and extended error without applying
// the settings (status 0: applies them).
void SetApplySettingsAnswer(int status, HRESULT extendedError);

// A session's start: asked at every look at the running start operation, and at once
// by StartAsync; the answer settles the operation or leaves it running.
struct StartAnswer {
  enum Kind { Running, Completed, Failed } kind = Completed;
  int status = 0;        // Completed: the start status (0: success, advertising)
  HRESULT error = S_OK;  // Completed: its extended error; Failed: the operation's error
};
void SetStartHook(std::function<StartAnswer()> hook);

// The k-th CreateDirect3D11SurfaceFromDXGISurface from now (1 = the next) fails with hr.
void FailSurfaceCreation(int k, HRESULT hr);

// Every transmitter connected now is disconnected by the service (as when the radio
// link drops): each session raises Disconnected for it.
void DisconnectTransmitters();

// The platform repeats events of a connection it already reported: after the usual
// ConnectionCreated and MediaSourceCreated, connectionCreated raises both once more,
// mediaSourceCreated alone raises MediaSourceCreated once more.
void RepeatConnectionEvents(bool connectionCreated, bool mediaSourceCreated);

// Players that were started (Play with a source) and not closed: the transmitter name of
// each one's source (UTF-8) and its IsMuted.
struct PlayerState {
  std::string transmitter;
  bool muted = false;
};
std::vector<PlayerState> OpenPlayers();

// GetTickCount when a player's natural size last changed (0: never).
uint32_t LastNaturalSizeChange();

// GetTickCount when CopyFrameToVideoSurface last began on the calling thread (0: never):
// for a frame handed on from the thread that copied it, when its ring slot (and so its
// size) had been chosen, before the conversion's own time.
uint32_t LastFrameCopyStartOnThisThread();

// Gives a player that is not playing a decoded frame of this size (a fixed YUV 4:2:0
// picture), as if it had just decoded it, for CopyFrameToVideoSurface.
void SetDecodedFrame(const winrt::Windows::Media::Playback::MediaPlayer& player, int width, int height);

// True once a started player's thread has returned (its stream ended or failed).
bool PlayerFinished(const winrt::Windows::Media::Playback::MediaPlayer& player);

// A source reading RTP datagrams from a socket the caller made (the source owns it);
// MediaSource::Close makes players read what is queued and then see the end.
winrt::Windows::Media::Core::MediaSource DatagramSource(int fd, const std::string& transmitter);

}  // namespace winrt_testing
