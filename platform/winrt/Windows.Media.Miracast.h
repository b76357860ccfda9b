// The Miracast receiver: a simulated receiver service. A started session advertises the
// sink under the applied friendly name by listening on a control socket in the per-user
// runtime folder (miracast_wire.h); a transmitter connects there, says its name, MAC
// address and the RTP address of its stream, and then sends H.264 in MPEG-TS over RTP
// on loopback, as a Wi-Fi Display source does.
//
// Threads: each transmitter's control connection has a thread of the session, which
// raises that connection's ConnectionCreated, MediaSourceCreated and Disconnected, in
// this order; handlers of different connections may run at once. Close ends every such
// thread and returns once their running handlers have returned; no event is raised
// after it. The registrations are never removed; closing the session ends them.
#pragma once

#include "winrt/Windows.Media.Core.h"
#include "winrt/base.h"

namespace winrt_impl {
struct ReceiverImpl;
struct SettingsImpl;
struct SessionImpl;
struct ConnectionImpl;
}  // namespace winrt_impl

namespace winrt::Windows::Media::Miracast {

enum class MiracastReceiverAuthorizationMethod { None = 0, ConfirmConnection = 1, PinDisplayIfRequested = 2, PinDisplayRequired = 3 };

enum class MiracastReceiverApplySettingsStatus {
  Success = 0,
  UnknownFailure = 1,
  MiracastNotSupported = 2,
  AccessDenied = 3,
  FriendlyNameTooLong = 4,
  ModelNameTooLong = 5,
  ModelNumberTooLong = 6,
  InvalidSettings = 7,
};

enum class MiracastReceiverSessionStartStatus { Success = 0, UnknownFailure = 1, MiracastNotSupported = 2, AccessDenied = 3 };

class MiracastReceiverSettings {
 public:
  MiracastReceiverSettings(std::nullptr_t = nullptr) {}
  explicit MiracastReceiverSettings(std::shared_ptr<winrt_impl::SettingsImpl> impl) : impl_(std::move(impl)) {}
  explicit operator bool() const { return impl_ != nullptr; }
  hstring FriendlyName() const;
  void FriendlyName(const hstring& name);
  MiracastReceiverAuthorizationMethod AuthorizationMethod() const;
  void AuthorizationMethod(MiracastReceiverAuthorizationMethod method);
  bool RequireAuthorizationFromKnownTransmitters() const;
  void RequireAuthorizationFromKnownTransmitters(bool on);
  const std::shared_ptr<winrt_impl::SettingsImpl>& Impl() const { return impl_; }

 private:
  std::shared_ptr<winrt_impl::SettingsImpl> impl_;
};

class MiracastReceiverApplySettingsResult {
 public:
  MiracastReceiverApplySettingsResult(MiracastReceiverApplySettingsStatus status, HRESULT error)
      : status_(status), error_(error) {}
  MiracastReceiverApplySettingsStatus Status() const { return status_; }
  HRESULT ExtendedError() const { return error_; }

 private:
  MiracastReceiverApplySettingsStatus status_;
  HRESULT error_;
};

class MiracastReceiverSessionStartResult {
 public:
  MiracastReceiverSessionStartResult(std::nullptr_t = nullptr) {}
  MiracastReceiverSessionStartResult(MiracastReceiverSessionStartStatus status, HRESULT error)
      : valid_(true), status_(status), error_(error) {}
  explicit operator bool() const { return valid_; }
  MiracastReceiverSessionStartStatus Status() const { return status_; }
  HRESULT ExtendedError() const { return error_; }

 private:
  bool valid_ = false;
  MiracastReceiverSessionStartStatus status_ = MiracastReceiverSessionStartStatus::UnknownFailure;
  HRESULT error_ = S_OK;
};

class MiracastTransmitter {
 public:
  MiracastTransmitter(std::nullptr_t = nullptr) {}
  explicit MiracastTransmitter(std::shared_ptr<winrt_impl::ConnectionImpl> impl) : impl_(std::move(impl)) {}
  explicit operator bool() const { return impl_ != nullptr; }
  // Empty when the transmitter gave none.
  hstring Name() const;
  hstring MacAddress() const;

 private:
  std::shared_ptr<winrt_impl::ConnectionImpl> impl_;
};

class MiracastReceiverConnection {
 public:
  MiracastReceiverConnection(std::nullptr_t = nullptr) {}
  explicit MiracastReceiverConnection(std::shared_ptr<winrt_impl::ConnectionImpl> impl) : impl_(std::move(impl)) {}
  explicit operator bool() const { return impl_ != nullptr; }
  bool operator==(const MiracastReceiverConnection& o) const { return impl_ == o.impl_; }
  // Stable across the connection's events.
  void* Abi() const { return impl_.get(); }
  MiracastTransmitter Transmitter() const;
  // Ends the connection; the session raises Disconnected for it.
  void Disconnect();

 private:
  std::shared_ptr<winrt_impl::ConnectionImpl> impl_;
};

class MiracastReceiverConnectionCreatedEventArgs {
 public:
  explicit MiracastReceiverConnectionCreatedEventArgs(MiracastReceiverConnection c) : connection_(std::move(c)) {}
  MiracastReceiverConnection Connection() const { return connection_; }

 private:
  MiracastReceiverConnection connection_;
};

class MiracastReceiverDisconnectedEventArgs {
 public:
  explicit MiracastReceiverDisconnectedEventArgs(MiracastReceiverConnection c) : connection_(std::move(c)) {}
  MiracastReceiverConnection Connection() const { return connection_; }

 private:
  MiracastReceiverConnection connection_;
};

class MiracastReceiverMediaSourceCreatedEventArgs {
 public:
  MiracastReceiverMediaSourceCreatedEventArgs(MiracastReceiverConnection c, winrt::Windows::Media::Core::MediaSource s)
      : connection_(std::move(c)), source_(std::move(s)) {}
  MiracastReceiverConnection Connection() const { return connection_; }
  winrt::Windows::Media::Core::MediaSource MediaSource() const { return source_; }

 private:
  MiracastReceiverConnection connection_;
  winrt::Windows::Media::Core::MediaSource source_;
};

class MiracastReceiverSession {
 public:
  using ConnectionCreatedHandler =
      std::function<void(const MiracastReceiverSession&, const MiracastReceiverConnectionCreatedEventArgs&)>;
  using DisconnectedHandler =
      std::function<void(const MiracastReceiverSession&, const MiracastReceiverDisconnectedEventArgs&)>;
  using MediaSourceCreatedHandler =
      std::function<void(const MiracastReceiverSession&, const MiracastReceiverMediaSourceCreatedEventArgs&)>;

  MiracastReceiverSession(std::nullptr_t = nullptr) {}
  explicit MiracastReceiverSession(std::shared_ptr<winrt_impl::SessionImpl> impl) : impl_(std::move(impl)) {}
  explicit operator bool() const { return impl_ != nullptr; }

  bool AllowConnectionTakeover() const;
  void AllowConnectionTakeover(bool on);
  int32_t MaxSimultaneousConnections() const;
  void MaxSimultaneousConnections(int32_t count);
  event_token ConnectionCreated(ConnectionCreatedHandler handler);
  event_token Disconnected(DisconnectedHandler handler);
  event_token MediaSourceCreated(MediaSourceCreatedHandler handler);
  winrt::Windows::Foundation::IAsyncOperation<MiracastReceiverSessionStartResult> StartAsync();
  void Close();

 private:
  std::shared_ptr<winrt_impl::SessionImpl> impl_;
};

class MiracastReceiver {
 public:
  MiracastReceiver();  // a new receiver of the service
  MiracastReceiver(std::nullptr_t) {}
  explicit operator bool() const { return impl_ != nullptr; }
  MiracastReceiverSettings GetDefaultSettings() const;
  // Ends every connection of the service and applies the settings for later sessions.
  MiracastReceiverApplySettingsResult DisconnectAllAndApplySettings(const MiracastReceiverSettings& settings) const;
  // view: the application view the session belongs to; none here.
  MiracastReceiverSession CreateSession(std::nullptr_t view) const;

 private:
  std::shared_ptr<winrt_impl::ReceiverImpl> impl_;
};

}  // namespace winrt::Windows::Media::Miracast
