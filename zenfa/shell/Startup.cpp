#include "zenfa/shell/Startup.h"

#include <SDL2/SDL.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>

extern "C" {
#include <libavutil/mem.h>
}

#include "common/ZenfaInterface.h"
#include "fmx/forms.h"
#include "fmx/sysutils.h"
#include "win32/windows.h"
#include "zenfa/shell/CommandLine.h"
#include "zenfa/shell/CrashLog.h"
#include "zenfa/datadir/DataDir.h"
#include "zenfa/shell/ProjectionForm.h"
#include "zenfa/shell/ZenfaForm.h"
#include "zenfa/streaming/GstReadying.h"

namespace {

// The largest block FFmpeg allocates at once, anywhere in the program. FFmpeg sizes some
// blocks by what a peer announces (the body of an RTSP answer: a pulled server announcing
// a gigabyte had it allocated and filled), and it has no bound of its own below 2 GiB.
// Far above what a real stream needs in one block: a whole 3840 x 3840 picture at 16 bits
// in 4:4:4 (84.4 MiB, the largest the display decodes) and a pull's 16 MiB unit.
constexpr size_t kMaxFfmpegBlock = size_t{128} << 20;

// The single-instance mutex; kept for the whole life of the process.
HANDLE instanceMutex = nullptr;

void HandOverProStart() {
  if (ParamCount() < 1 || ParamStr(1) != "/pro" || ProStartMessage == 0) return;
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (HWND first = FindWindowW(kZenfaWindowClass, nullptr)) {
      PostMessageW(first, ProStartMessage, 0, 0);
      return;
    }
    Sleep(500);
  }
  Sleep(500);
}

#ifdef LUMORA_TEST_HOOKS
// A crash on purpose, for the crash-log tests. Only a test build reads the trigger: the
// shipping program never crashes because of its environment.
void CrashOnRequest() {
  const char* what = std::getenv(kCrashTriggerVariable);
  if (!what) return;
  if (std::strcmp(what, "segv") == 0) std::raise(SIGSEGV);
  if (std::strcmp(what, "abort") == 0) std::abort();
  if (std::strcmp(what, "terminate") == 0) std::terminate();
}
#else
void CrashOnRequest() {}
#endif

void ReportBootFailure(const std::exception& e) {
  AppendBootLog(std::string("boot exception: ") + e.what());
  Application->ShowException(Exception(e.what()));
}

}  // namespace

int WinMain() {
  InstallCrashHandlers();
  av_max_alloc(kMaxFfmpegBlock);
  ProStartMessage = RegisterWindowMessageW(kProStartMessageName);

  HANDLE mutex = CreateMutexW(nullptr, TRUE, u"Local\\ZenfaSingleInstance");
  if (!mutex || GetLastError() == ERROR_ALREADY_EXISTS) {
    if (mutex) CloseHandle(mutex);
    HandOverProStart();
    return 0;
  }
  instanceMutex = mutex;

  try {
    const std::string dir = win32::ExeDir();
    if (!dir.empty()) {
      SetDllDirectoryW(Utf8ToUtf16(dir + "/lib").c_str());
      SetEnvironmentVariableW(u"GST_PLUGIN_PATH", Utf8ToUtf16(dir + "/lib/gstreamer-1.0").c_str());
    }
    DeleteOldLogs();
    SDL_GetTicks();  // starts SDL's time base, from which the display counts

    Application->Initialize();
    // GStreamer's registry may have to be built again, which takes seconds and must not be
    // done on the thread that answers messages. Started once the toolkit is up: GDK's
    // start and GStreamer's both register GLib value conversions, whose table has no lock.
    streaming::ReadyGstreamer();
    Application->CreateForm(ZenfaForm);
    Application->CreateForm(ProjectionForm);
    CrashOnRequest();
    Application->Run();
    delete ProjectionForm;
    delete ZenfaForm;
    return 0;
  } catch (const Exception& e) {
    ReportBootFailure(e);
  } catch (...) {
    Application->ShowException(Exception(""));
  }
  return 1;
}
