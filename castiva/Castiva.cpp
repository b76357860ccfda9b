// The five exports and the library's state: starting and stopping the two workers.
// Host threads call the exports; CV_Start and CV_Stop from one thread at a time, never
// from a callback nor under a lock the callbacks take.
#include "castiva/CastivaState.h"

namespace castiva {

// Guards running, device, friendlyName, nextConnectionId and connections; per CastivaState.h it is
// the first lock in the library's order.
std::mutex stateMutex;
bool running = false;
// CV_Stop sets this under stateMutex before joining the receiver worker, and CV_Start clears it
// before creating the workers.
std::atomic<bool> stopRequested{false};
std::atomic<int32_t> sessionState{CV_SESSION_IDLE};
std::atomic<CV_FrameCallback> frameCallback{nullptr};
std::atomic<CV_EventCallback> eventCallback{nullptr};
ID3D11Device* device = nullptr;
std::u16string friendlyName;
int32_t nextConnectionId = 1;
std::map<void*, std::shared_ptr<ReceiverConnection>> connections;
MiracastReceiver receiver{nullptr};
MiracastReceiverSession session{nullptr};
IDirect3DDevice direct3DDevice{nullptr};
std::mutex muteMutex;
std::condition_variable muteCondition;
std::deque<MuteRequest> muteQueue;
// Guarded by muteMutex. MuteWorker returns only once this is set and muteQueue is empty.
bool muteStopRequested = false;

namespace {
HANDLE receiverThread = nullptr;
HANDLE muteThread = nullptr;

// A null handle returns at once, and the handle is reset after closing, so a second Join on the
// same variable does nothing.
void Join(HANDLE& thread) {
  if (!thread) return;
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  thread = nullptr;
}

// The flag is set under muteMutex before the notify, so a worker that is checking its wait
// predicate cannot miss it. The worker drains the queue before it ends.
void StopMuteWorker() {
  {
    std::lock_guard<std::mutex> lock(muteMutex);
    muteStopRequested = true;
  }
  muteCondition.notify_all();
  Join(muteThread);
}
}  // namespace

}  // namespace castiva

using namespace castiva;

extern "C" __attribute__((visibility("default"))) int32_t CV_Start(const WCHAR* name, ID3D11Device* hostDevice,
                                                                   CV_FrameCallback onFrame,
                                                                   CV_EventCallback onEvent) {
  std::lock_guard<std::mutex> lock(stateMutex);
  if (running) return CV_ERR_ALREADY_RUNNING;
  if (!onFrame) return CV_ERR_NO_FRAME_CALLBACK;
  frameCallback = onFrame;
  eventCallback = onEvent;
  // Releases any device still held and takes a reference of its own on the host's device. With a
  // null hostDevice, `device` stays null and InitD3DDevice creates one and stores it here.
  if (device) device->Release();
  device = hostDevice;
  if (device) device->AddRef();
  friendlyName = name ? std::u16string(name) : std::u16string(u"Lumora");
  nextConnectionId = 1;
  stopRequested = false;
  sessionState = CV_SESSION_IDLE;
  {
    std::lock_guard<std::mutex> muteLock(muteMutex);
    muteStopRequested = false;
  }
  // The mute worker starts first, and the receiver worker is created only if the mute worker
  // exists. The failure path below then stops both, whichever of them started.
  muteThread = CreateThread(nullptr, 0, MuteWorker, nullptr, 0, nullptr);
  if (muteThread) receiverThread = CreateThread(nullptr, 0, ReceiverWorker, nullptr, 0, nullptr);
  if (!muteThread || !receiverThread) {
    // The receiver worker never started when its creation failed; the mute worker
    // ends on the stop request. Nothing is left running.
    StopMuteWorker();
    Join(receiverThread);
    return CV_ERR_THREAD_START;
  }
  // Set only after both workers started, so a failed start leaves CV_IsRunning at 0 and a later
  // CV_Start may try again.
  running = true;
  return CV_OK;
}

// stateMutex is dropped before the joins, so a worker that is blocked on stateMutex (InitD3DDevice
// takes it) can still finish.
extern "C" __attribute__((visibility("default"))) void CV_Stop() {
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    if (!running) return;
    stopRequested = true;
  }
  Join(receiverThread);
  // The receiver is joined first; the mute worker then carries out every request queued up to its
  // stop before it returns.
  StopMuteWorker();
  {
    std::lock_guard<std::mutex> lock(muteMutex);
    // Drops requests that CV_SetMuted queued after the mute worker ended, along with the record
    // references they hold.
    muteQueue.clear();
  }
  std::lock_guard<std::mutex> lock(stateMutex);
  running = false;
  // Releases the device whether the host passed it or InitD3DDevice created it, so the next
  // CV_Start begins with none.
  if (device) device->Release();
  device = nullptr;
}

extern "C" __attribute__((visibility("default"))) int32_t CV_IsRunning() {
  std::lock_guard<std::mutex> lock(stateMutex);
  return running ? 1 : 0;
}

extern "C" __attribute__((visibility("default"))) int32_t CV_GetSessionState() { return sessionState.load(); }

// Finds the record by a linear search of connections and returns silently for an unknown id. The
// flag changes at once, while the player is muted later on the mute worker; the queued shared_ptr
// keeps the record alive even if it leaves connections.
extern "C" __attribute__((visibility("default"))) void CV_SetMuted(int32_t connectionId, int32_t muted) {
  std::shared_ptr<ReceiverConnection> record;
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    for (auto& [key, r] : connections)
      if (r->id == connectionId) {
        record = r;
        break;
      }
  }
  if (!record) return;
  record->muted.exchange(muted != 0);
  {
    std::lock_guard<std::mutex> lock(muteMutex);
    muteQueue.push_back({record, muted != 0});
  }
  muteCondition.notify_one();
}
