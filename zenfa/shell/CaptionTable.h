// The captions that screen lists (WM_COPYDATA code 4) give to displayed channels, by
// sender address, and the reader of such a list.
//
// A list comes from the group client (the classroom host's groups) or from the group's
// page, both open to what the network sends them, so what one list costs is bounded: its
// body, its elements and each caption; and the table keeps a bounded number of
// addresses, the ones named longest ago going first. Lists add to what earlier lists said
// (the group client's synchronised status names only its source beside the main screen,
// and the other groups keep their names).
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// One element of a screen list.
struct ScreenEntry {
  std::string ip;
  std::string name;
};

// What a screen list says. `parsed` false: the body is no JSON array within the bounds
// (nesting, elements) and nothing of it applies. Otherwise `entries` holds the elements
// before the first one that is not an object with the string members "ip" and "name",
// and `whole` tells whether there was none such.
struct ScreenList {
  bool parsed = false;
  bool whole = false;
  std::vector<ScreenEntry> entries;
};

// Reads a screen list (UTF-8 JSON) in one pass, without building the JSON value: the
// reading stops at the first element past ZENFA_SCREENS_MAX_ENTRIES or the first
// bracket nested deeper than maxNesting.
ScreenList ReadScreenList(std::string_view text, int maxNesting);

// Whether a text is an IPv4 or IPv6 address as written (the keys that channels have).
bool IsAddressText(const std::string& text);

// Captions by address text. Not locked: its owner guards it (TZenfaForm::GroupListLock).
class CaptionTable {
 public:
  // Addresses kept, and the bytes of a caption kept (a longer one is cut at a character).
  static constexpr size_t kMaxEntries = 1024;
  static constexpr size_t kMaxCaptionBytes = 256;

  // Stores the caption under the address, replacing the one it had; a key that is no
  // address text is passed over (no channel has such a key).
  void Set(const std::string& address, const std::string& caption);
  // The caption of a key, empty when the table has none.
  std::string Find(const std::string& key) const;
  size_t Size() const { return index_.size(); }

 private:
  using Entries = std::list<std::pair<std::string, std::string>>;
  Entries order_;  // named longest ago first
  std::unordered_map<std::string, Entries::iterator> index_;
};
