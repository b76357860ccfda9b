// The Windows Runtime base the Miracast library uses: texts, errors, event tokens, the
// apartment and asynchronous operations, under the names the library's Windows build
// calls (winrt::hstring, winrt::hresult_error, winrt::init_apartment, IAsyncOperation).
// Runtime objects are reference types: a copy refers to the same object, an object made
// from nullptr is empty, and == compares identity.
//
// A failed runtime call raises winrt::hresult_error, which carries the HRESULT and its
// text; the system's code catches it at each handler.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "win32/windows.h"

namespace winrt {

using hstring = std::u16string;

struct event_token {
  int64_t value = 0;
  explicit operator bool() const { return value != 0; }
};

class hresult_error {
 public:
  explicit hresult_error(HRESULT code, hstring message = {}) : code_(code), message_(std::move(message)) {}
  HRESULT code() const { return code_; }
  // The platform's text for the code, or the text given with the error.
  hstring message() const;

 private:
  HRESULT code_;
  hstring message_;
};

// Raises hresult_error for a failure code.
void check_hresult(HRESULT hr);

enum class apartment_type { single_threaded, multi_threaded };
// Joins this thread to an apartment. Raises hresult_error when that is refused.
void init_apartment(apartment_type type = apartment_type::multi_threaded);

// The identity of a runtime object (its interface pointer on the platform).
template <class T>
void* get_abi(const T& object) {
  return object.Abi();
}

// Handlers of one event: added with a token, removed by it; raising calls a copy of the
// list without any lock held, so a handler may add or remove handlers.
template <class... Args>
class event {
 public:
  using Handler = std::function<void(Args...)>;
  event_token add(Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    event_token token{++last_};
    handlers_.emplace(token.value, std::make_shared<Handler>(std::move(handler)));
    return token;
  }
  void remove(event_token token) {
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_.erase(token.value);
  }
  void operator()(Args... args) const {
    std::vector<std::shared_ptr<Handler>> copy;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& [token, h] : handlers_) copy.push_back(h);
    }
    for (auto& h : copy) (*h)(args...);
  }

 private:
  mutable std::mutex mutex_;
  int64_t last_ = 0;
  std::map<int64_t, std::shared_ptr<Handler>> handlers_;
};

}  // namespace winrt

namespace winrt::Windows::Foundation {

// What event handlers of the media player receive as arguments without data.
struct IInspectable {};

enum class AsyncStatus { Started = 0, Completed = 1, Canceled = 2, Error = 3 };

// An operation that ends later; its status is polled. GetResults raises the operation's
// error, or E_ILLEGAL_METHOD_CALL while it still runs.
template <class Result>
class IAsyncOperation {
 public:
  struct State {
    std::mutex mutex;
    AsyncStatus status = AsyncStatus::Started;
    Result result{nullptr};
    HRESULT error = S_OK;
    // Asked at every look at a running operation; may settle it.
    std::function<void(State&)> poll;
  };

  IAsyncOperation(std::nullptr_t = nullptr) {}
  explicit IAsyncOperation(std::shared_ptr<State> state) : state_(std::move(state)) {}
  explicit operator bool() const { return state_ != nullptr; }

  AsyncStatus Status() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->status == AsyncStatus::Started && state_->poll) state_->poll(*state_);
    return state_->status;
  }
  HRESULT ErrorCode() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->error;
  }
  Result GetResults() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    switch (state_->status) {
      case AsyncStatus::Completed:
        return state_->result;
      case AsyncStatus::Started:
        throw hresult_error(HRESULT(0x8000000Eu));  // E_ILLEGAL_METHOD_CALL
      case AsyncStatus::Canceled:
        throw hresult_error(HRESULT(0x800704C7u));  // ERROR_CANCELLED
      case AsyncStatus::Error:
        break;
    }
    throw hresult_error(state_->error);
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace winrt::Windows::Foundation
