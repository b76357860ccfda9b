// Test builds of WyxTeam: dialogs and the tray menu recorded to files named by the
// environment, so tests of the real process see what it asked without a person.
//   LUMORA_TEST_DIALOGS=FILE   every dialog as a JSON line {"kind","text","title","type"};
//                              each is answered OK
//   LUMORA_TEST_SAVE_DIR=DIR   with the above: a save dialog chooses DIR + "/" + the
//                              suggested name
//   LUMORA_TEST_SAVE_HOLD=FILE with the above: a save dialog answers only once FILE
//                              exists (at most a minute later), holding the UI thread
//                              meanwhile as other work of a busy UI thread would
//   LUMORA_TEST_MENU=FILE      every popup menu as a JSON line {"items":[...]}; the item
//                              whose text is in FILE.pick (read at each menu) is picked,
//                              none when that file is missing
//   LUMORA_TEST_CLOCK=FILE     the tick count runs FILE's number of milliseconds ahead,
//                              read again every 50 ms (a test moves the program's waits on)
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "fmx/fmx_testing.h"
#include "win32/win32_testing.h"
#include "wyxteam/program/TestHooks.h"

namespace {
void Append(const std::string& file, const nlohmann::json& line) {
  std::ofstream(file, std::ios::app) << line.dump() << "\n";
}
}  // namespace

void InstallTestHooks() {
  if (const char* file = std::getenv("LUMORA_TEST_CLOCK"); file && *file) {
    std::thread([path = std::string(file)] {
      long long applied = 0;
      for (;;) {
        long long offset = applied;
        if (std::ifstream in(path); in >> offset && offset != applied) {
          win32_testing::SetClockOffset(offset);
          applied = offset;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }).detach();
  }
  if (const char* file = std::getenv("LUMORA_TEST_DIALOGS"); file && *file) {
    std::string path = file;
    const char* saveDir = std::getenv("LUMORA_TEST_SAVE_DIR");
    const char* saveHold = std::getenv("LUMORA_TEST_SAVE_HOLD");
    fmx_testing::SetDialogHook([path, save = std::string(saveDir ? saveDir : ""),
                                hold = std::string(saveHold ? saveHold : "")](const fmx_testing::DialogCall& call,
                                                                              std::string& fileName) {
      Append(path, {{"kind", call.Kind}, {"text", call.Text}, {"title", call.Title}, {"type", call.Type}});
      if (call.Kind == "save" && !hold.empty()) {
        for (int i = 0; i < 1200 && !std::filesystem::exists(hold); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (call.Kind == "save" && !save.empty()) fileName = save + "/" + call.Text;
      return call.Kind == "box" ? 1 : int(mrOk);
    });
  }
  if (const char* file = std::getenv("LUMORA_TEST_MENU"); file && *file) {
    std::string path = file;
    fmx_testing::SetMenuHook([path](const std::vector<std::string>& items) {
      Append(path, {{"items", items}});
      std::ifstream in(path + ".pick");
      std::string pick((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      while (!pick.empty() && (pick.back() == '\n' || pick.back() == '\r')) pick.pop_back();
      for (size_t i = 0; i < items.size(); ++i)
        if (items[i] == pick) return int(i);
      return -1;
    });
  }
}
