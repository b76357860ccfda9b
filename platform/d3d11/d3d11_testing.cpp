// Failure injection and capture behind d3d11_testing.h.
#include "d3d11/d3d11_testing.h"

#include "d3d11/d3d11_cpu.h"
#include "win32/win32_testing.h"

#include <cstring>
#include <string>

namespace {

std::atomic<HRESULT> deviceFailure{0};
std::atomic<HRESULT> swapChainFailure{0};
std::atomic<bool> compileExportMissing{false};
std::mutex injectionMutex;
// Each countdown counts down the calls still to come before one injected failure. Zero means
// disarmed. This countdown, textureFailure and compileCountdown are read and written only under
// injectionMutex.
int textureCountdown = 0;  // guarded by injectionMutex
HRESULT textureFailure = 0;
int compileCountdown = 0;

std::atomic<bool> captureOn{false};
std::mutex captureMutex;
d3d11_testing::Frame captured;  // guarded by captureMutex
std::atomic<d3d11_testing::PresentObserver> observer{nullptr};
std::atomic<uint64_t> presentsInPlace{0};

// The mode is held as the enum's int value so it can live in a std::atomic.
std::atomic<int> nv12Rows{int(d3d11_testing::Nv12Rows::Widest)};
std::atomic<long> nv12HalfRows{0};
std::atomic<bool> wideInstructions{true};

const char* const kLibraries[] = {"d3d11.dll", "d3dcompiler_47.dll", "d3dcompiler_43.dll"};

}  // namespace

namespace d3d11cpu {

HRESULT InjectedDeviceFailure() { return deviceFailure.load(); }
HRESULT InjectedSwapChainFailure() { return swapChainFailure.load(); }
bool CompileExportMissing() { return compileExportMissing.load(); }

HRESULT InjectedTextureFailure() {
  std::lock_guard<std::mutex> lock(injectionMutex);
  // Only an armed countdown is decremented, and only the call that brings it to zero fails. After
  // FailTextureCreation(2, hr), the first call leaves 1 and returns S_OK, and the second reaches 0
  // and returns hr. Later calls find 0 and succeed, so each arming yields a single failure.
  if (textureCountdown > 0 && --textureCountdown == 0) return textureFailure;
  return S_OK;
}

bool InjectedCompileFailure() {
  std::lock_guard<std::mutex> lock(injectionMutex);
  // Uses the same countdown rule as textures, so a count of k makes only the k-th call from arming
  // report a compile failure.
  return compileCountdown > 0 && --compileCountdown == 0;
}

int Nv12RowsMode() { return nv12Rows.load(std::memory_order_relaxed); }
void CountNv12HalfRows(int rows) { nv12HalfRows.fetch_add(rows, std::memory_order_relaxed); }
bool WideInstructionsAllowed() { return wideInstructions.load(std::memory_order_relaxed); }

void RecordPresent(const Plane& backBuffer) {
  // The observer is loaded once into a local, so a concurrent ObservePresents(nullptr) cannot
  // clear it between the test and the call. It runs even when capture is off.
  if (d3d11_testing::PresentObserver o = observer.load())
    o(backBuffer.data, backBuffer.width, backBuffer.height, backBuffer.pitch);
  if (!captureOn.load()) return;
  std::lock_guard<std::mutex> lock(captureMutex);
  captured.width = backBuffer.width;
  captured.height = backBuffer.height;
  captured.bgra.resize(size_t(backBuffer.width) * backBuffer.height * 4);
  // The copy goes row by row because the source pitch may exceed width * 4, while the copy packs
  // rows tightly. With width 3 and pitch 16, 12 of each 16 bytes are kept.
  for (int y = 0; y < backBuffer.height; ++y)
    std::memcpy(captured.bgra.data() + size_t(y) * backBuffer.width * 4, backBuffer.data + size_t(y) * backBuffer.pitch,
                size_t(backBuffer.width) * 4);
  // Counts only Presents made while capture was on.
  captured.presents++;
}

void CountPresentInPlace() { presentsInPlace++; }

}  // namespace d3d11cpu

namespace d3d11_testing {

long LiveObjects() { return d3d11cpu::LiveCount().load(); }

// presentsInPlace is left untouched, so it keeps counting from process start.
void Reset() {
  deviceFailure = 0;
  swapChainFailure = 0;
  compileExportMissing = false;
  {
    std::lock_guard<std::mutex> lock(injectionMutex);
    textureCountdown = 0;
    compileCountdown = 0;
  }
  for (const char* dll : kLibraries) SetLibraryMissing(dll, false);
  captureOn = false;
  observer = nullptr;
  nv12Rows = int(Nv12Rows::Widest);
  nv12HalfRows = 0;
  wideInstructions = true;
  std::lock_guard<std::mutex> lock(captureMutex);
  captured = Frame();
}

void SetLibraryMissing(const char* dllName, bool missing) {
  // A mapping to a file that does not exist makes the loader fail as for a missing DLL.
  win32_testing::MapLibrary(dllName, missing ? std::string("/nonexistent/lumora/") + dllName : std::string());
}

void SetCompileExportMissing(bool missing) { compileExportMissing = missing; }
void FailDeviceCreation(HRESULT hr) { deviceFailure = hr; }
void FailSwapChain(HRESULT hr) { swapChainFailure = hr; }

void FailTextureCreation(int k, HRESULT hr) {
  std::lock_guard<std::mutex> lock(injectionMutex);
  textureCountdown = k;
  textureFailure = hr;
}

void FailCompilation(int k) {
  std::lock_guard<std::mutex> lock(injectionMutex);
  compileCountdown = k;
}

void UseNv12Rows(Nv12Rows rows) { nv12Rows = int(rows); }
long Nv12HalfRows() { return nv12HalfRows.load(); }
void UseWideInstructions(bool on) { wideInstructions = on; }

void CaptureBackBuffer(bool on) { captureOn = on; }

bool LastPresented(Frame* frame) {
  std::lock_guard<std::mutex> lock(captureMutex);
  // A presents count of zero means nothing was captured since the last Reset, and *frame is left
  // unchanged.
  if (captured.presents == 0) return false;
  *frame = captured;
  return true;
}

void ObservePresents(PresentObserver o) { observer = o; }

uint64_t PresentsInPlace() { return presentsInPlace.load(); }

}  // namespace d3d11_testing
