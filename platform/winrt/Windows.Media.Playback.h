// The media player in frame-server mode: it plays a MediaSource, decodes its video with
// FFmpeg and raises VideoFrameAvailable for every decoded frame, which the caller copies
// into a Direct3D surface with CopyFrameToVideoSurface. No sound is played on this
// machine; IsMuted is kept as the player's state.
//
// Threads: MediaOpened, MediaFailed and VideoFrameAvailable are raised on the player's
// own thread, one after the other. Close ends that thread and returns once its running
// handler has returned (when called from a handler, it returns at once and the thread
// ends after the handler). A player that plays and is dropped without Close plays on.
#pragma once

#include "winrt/Windows.Graphics.DirectX.Direct3D11.h"
#include "winrt/Windows.Media.Core.h"
#include "winrt/base.h"

namespace winrt_impl {
struct MediaPlayerImpl;
}

namespace winrt::Windows::Media::Playback {

class MediaPlaybackSession {
 public:
  MediaPlaybackSession(std::nullptr_t = nullptr) {}
  explicit MediaPlaybackSession(std::shared_ptr<winrt_impl::MediaPlayerImpl> impl) : impl_(std::move(impl)) {}
  explicit operator bool() const { return impl_ != nullptr; }
  // The size of the newest decoded frame (of the stream's header before the first
  // frame); 0 before the stream is open.
  uint32_t NaturalVideoWidth() const;
  uint32_t NaturalVideoHeight() const;

 private:
  std::shared_ptr<winrt_impl::MediaPlayerImpl> impl_;
};

enum class MediaPlayerError { Unknown = 0, Aborted = 1, NetworkError = 2, DecodingError = 3, SourceNotSupported = 4 };

class MediaPlayerFailedEventArgs {
 public:
  MediaPlayerFailedEventArgs(MediaPlayerError error, HRESULT code, hstring message)
      : error_(error), code_(code), message_(std::move(message)) {}
  MediaPlayerError Error() const { return error_; }
  HRESULT ExtendedErrorCode() const { return code_; }
  hstring ErrorMessage() const { return message_; }

 private:
  MediaPlayerError error_;
  HRESULT code_;
  hstring message_;
};

class MediaPlayer {
 public:
  using InspectableArgs = winrt::Windows::Foundation::IInspectable;
  using OpenedHandler = std::function<void(const MediaPlayer&, const InspectableArgs&)>;
  using FailedHandler = std::function<void(const MediaPlayer&, const MediaPlayerFailedEventArgs&)>;
  using FrameHandler = std::function<void(const MediaPlayer&, const InspectableArgs&)>;

  MediaPlayer();  // a new player
  MediaPlayer(std::nullptr_t) {}
  explicit MediaPlayer(std::shared_ptr<winrt_impl::MediaPlayerImpl> impl) : impl_(std::move(impl)) {}
  explicit operator bool() const { return impl_ != nullptr; }
  bool operator==(const MediaPlayer& o) const { return impl_ == o.impl_; }
  void* Abi() const { return impl_.get(); }

  void IsVideoFrameServerEnabled(bool on);
  bool IsVideoFrameServerEnabled() const;
  void RealTimePlayback(bool on);
  bool RealTimePlayback() const;
  void IsMuted(bool muted);
  bool IsMuted() const;
  void Source(const winrt::Windows::Media::Core::MediaSource& source);
  // Starts playing the source (once; later calls do nothing).
  void Play();
  void Close();
  MediaPlaybackSession PlaybackSession() const;
  // Converts the newest decoded frame into the surface's texture (BGRA, scaled to its
  // size) under the texture's device lock. Raises hresult_error when there is no frame,
  // the surface is not a BGRA texture or the copy fails.
  void CopyFrameToVideoSurface(const winrt::Windows::Graphics::DirectX::Direct3D11::IDirect3DSurface& surface) const;

  event_token MediaOpened(OpenedHandler handler);
  void MediaOpened(event_token token);
  event_token MediaFailed(FailedHandler handler);
  void MediaFailed(event_token token);
  event_token VideoFrameAvailable(FrameHandler handler);
  void VideoFrameAvailable(event_token token);

  const std::shared_ptr<winrt_impl::MediaPlayerImpl>& Impl() const { return impl_; }

 private:
  std::shared_ptr<winrt_impl::MediaPlayerImpl> impl_;
};

}  // namespace winrt::Windows::Media::Playback
