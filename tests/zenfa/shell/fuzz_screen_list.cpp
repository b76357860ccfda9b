// Any text as a screen list: the reader that follows the parser agrees with the list's
// JSON value (the elements before the first that is not an object with text members "ip"
// and "name", each member's last value) within the bounds, and refuses what passes them;
// the caption table it fills never holds more than its bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/ZenfaInterface.h"
#include "zenfa/shell/CaptionTable.h"

namespace {

constexpr int kNesting = 8;

int Depth(const nlohmann::json& value) {
  if (!value.is_structured()) return 0;
  int deepest = 0;
  for (const auto& item : value) deepest = std::max(deepest, Depth(item));
  return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ScreenList list = ReadScreenList(text, kNesting);
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  const bool within = !value.is_discarded() && value.is_array() && value.size() <= ZENFA_SCREENS_MAX_ENTRIES &&
                      Depth(value) <= kNesting;
  if (list.parsed != within) std::abort();
  if (!list.parsed) {
    if (!list.entries.empty()) std::abort();
    return 0;
  }
  size_t taken = 0;
  bool whole = true;
  for (const auto& item : value) {
    auto ip = item.is_object() ? item.find("ip") : item.end();
    auto name = item.is_object() ? item.find("name") : item.end();
    if (!item.is_object() || ip == item.end() || name == item.end() || !ip->is_string() || !name->is_string()) {
      whole = false;
      break;
    }
    if (taken >= list.entries.size() || list.entries[taken].ip != ip->get<std::string>() ||
        list.entries[taken].name != name->get<std::string>())
      std::abort();
    ++taken;
  }
  if (taken != list.entries.size() || whole != list.whole) std::abort();
  CaptionTable table;
  for (int round = 0; round < 2; ++round)
    for (const ScreenEntry& e : list.entries) {
      table.Set(e.ip, e.name);
      const std::string caption = table.Find(e.ip);
      if (IsAddressText(e.ip) != !caption.empty() && !e.name.empty()) std::abort();
      if (caption.size() > CaptionTable::kMaxCaptionBytes) std::abort();
    }
  if (table.Size() > CaptionTable::kMaxEntries) std::abort();
  return 0;
}
