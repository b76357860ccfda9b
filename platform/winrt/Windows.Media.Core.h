// A media source: here always the stream of one Miracast connection, made by the
// receiver session (Windows.Media.Miracast.h) and played by a MediaPlayer.
#pragma once

#include "winrt/base.h"

namespace winrt_impl {
struct MediaSourceImpl;
}

namespace winrt::Windows::Media::Core {

class MediaSource {
 public:
  MediaSource(std::nullptr_t = nullptr) {}
  explicit MediaSource(std::shared_ptr<winrt_impl::MediaSourceImpl> impl) : impl_(std::move(impl)) {}
  explicit operator bool() const { return impl_ != nullptr; }
  bool operator==(const MediaSource& o) const { return impl_ == o.impl_; }
  void* Abi() const { return impl_.get(); }
  // Ends the source: a player reading it sees the end of the stream.
  void Close();
  const std::shared_ptr<winrt_impl::MediaSourceImpl>& Impl() const { return impl_; }

 private:
  std::shared_ptr<winrt_impl::MediaSourceImpl> impl_;
};

}  // namespace winrt::Windows::Media::Core
