// A test's wait for a condition: polled, so that it lasts only as long as the condition
// takes, up to a limit a loaded machine does not reach.
#pragma once

#include <chrono>
#include <thread>

namespace test_poll {

// Calls done every `every` until it holds or `limit` has passed, then once more; true
// when it held.
template <class Done>
bool PollUntil(Done&& done, std::chrono::duration<double> limit,
               std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(every);
  }
  return done();
}

}  // namespace test_poll
