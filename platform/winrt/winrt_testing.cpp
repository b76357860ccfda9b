/*
 * Sets the hooks the Windows Runtime layer reads, each under the hooks' mutex so a reader never
 * sees half of a pair such as status and extended error. Reset puts every field back to the value
 * the Hooks struct starts with, so hooks set for one test do not carry over once it is called.
 */
#include "winrt/winrt_testing.h"

#include "winrt/winrt_internal.h"

namespace winrt_testing {

using winrt_impl::TestHooks;

void Reset() {
  std::lock_guard<std::mutex> lock(TestHooks().mutex);
  auto& h = TestHooks();
  h.apartmentFailure = S_OK;
  h.applyStatus = 0;
  h.applyError = S_OK;
  h.start = nullptr;
  h.surfaceFailureCountdown = 0;
  h.surfaceFailure = S_OK;
  h.repeatCreated = false;
  h.repeatSource = false;
}

void FailApartment(HRESULT hr) {
  std::lock_guard<std::mutex> lock(TestHooks().mutex);
  TestHooks().apartmentFailure = hr;
}

void SetApplySettingsAnswer(int status, HRESULT extendedError) {
  std::lock_guard<std::mutex> lock(TestHooks().mutex);
  TestHooks().applyStatus = status;
  TestHooks().applyError = extendedError;
}

void SetStartHook(std::function<StartAnswer()> hook) {
  std::lock_guard<std::mutex> lock(TestHooks().mutex);
  TestHooks().start = std::move(hook);
}

void FailSurfaceCreation(int k, HRESULT hr) {
  std::lock_guard<std::mutex> lock(TestHooks().mutex);
  // A zero or negative count is stored as 0.
  TestHooks().surfaceFailureCountdown = k > 0 ? k : 0;
  TestHooks().surfaceFailure = hr;
}

// Takes no hook lock; it forwards to the layer's disconnect of every session.
void DisconnectTransmitters() { winrt_impl::DisconnectAllTransmitters(); }

void RepeatConnectionEvents(bool connectionCreated, bool mediaSourceCreated) {
  std::lock_guard<std::mutex> lock(TestHooks().mutex);
  TestHooks().repeatCreated = connectionCreated;
  TestHooks().repeatSource = mediaSourceCreated;
}

}  // namespace winrt_testing
