#include "zenfa/shell/CaptionTable.h"

#include <nlohmann/json.hpp>

#include "common/ZenfaInterface.h"
#include "win32/ws2tcpip.h"

namespace {

// Follows the list as the parser reports it and keeps only the two members of each
// element: a list of a few flat objects, taken without building its JSON value, whose
// allocations cost the window thread many times the body's reading.
class ScreenListReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit ScreenListReader(int maxNesting) : maxNesting_(maxNesting) {}

  bool null() override { return Scalar(nullptr); }
  bool boolean(bool) override { return Scalar(nullptr); }
  bool number_integer(number_integer_t) override { return Scalar(nullptr); }
  bool number_unsigned(number_unsigned_t) override { return Scalar(nullptr); }
  bool number_float(number_float_t, const string_t&) override { return Scalar(nullptr); }
  bool string(string_t& text) override { return Scalar(&text); }
  bool binary(binary_t&) override { return Scalar(nullptr); }
  bool start_object(std::size_t) override { return Open(true); }
  bool start_array(std::size_t) override { return Open(false); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }
  bool key(string_t& name) override {
    if (depth_ == 2) member_ = name == "ip" ? Member::kIp : name == "name" ? Member::kName : Member::kOther;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  // Whether the reading stopped at a bound or at a body that is no list.
  bool refused = false;
  ScreenList list;

 private:
  enum class Member { kOther, kIp, kName };

  // An element of the list begins; false past the bound.
  bool Element(bool isObject) {
    if (++elements_ > ZENFA_SCREENS_MAX_ENTRIES) {
      refused = true;
      return false;
    }
    inObject_ = isObject;
    ipIsText_ = nameIsText_ = false;
    ip_.clear();
    name_.clear();
    member_ = Member::kOther;
    if (!isObject) list.whole = false;
    return true;
  }

  // A member's value that is no text (or a text: `text`), where it counts.
  void MemberValue(std::string* text) {
    if (depth_ != 2 || !inObject_ || member_ == Member::kOther) return;
    // A member named twice takes its last value, as the JSON value would.
    bool& isText = member_ == Member::kIp ? ipIsText_ : nameIsText_;
    std::string& value = member_ == Member::kIp ? ip_ : name_;
    isText = text != nullptr;
    if (text) value = std::move(*text);
  }

  bool Scalar(std::string* text) {
    if (depth_ == 0) {  // a body that is one value, not a list
      refused = true;
      return false;
    }
    if (depth_ == 1) return Element(false);
    MemberValue(text);
    return true;
  }

  bool Open(bool isObject) {
    if (depth_ == 0 && isObject) {
      refused = true;
      return false;
    }
    if (depth_ == 1 && !Element(isObject)) return false;
    if (depth_ >= 2) MemberValue(nullptr);
    if (++depth_ > maxNesting_) {
      refused = true;
      return false;
    }
    return true;
  }

  bool Close() {
    --depth_;
    if (depth_ == 1 && inObject_) {
      if (!ipIsText_ || !nameIsText_) list.whole = false;
      // The elements after the first bad one are read but not taken.
      else if (list.whole) list.entries.push_back({std::move(ip_), std::move(name_)});
    }
    return true;
  }

  const int maxNesting_;
  int depth_ = 0;  // 1 inside the list, 2 inside an element, more inside a member's value
  size_t elements_ = 0;
  bool inObject_ = false;
  Member member_ = Member::kOther;
  bool ipIsText_ = false, nameIsText_ = false;
  std::string ip_, name_;
};

// The caption's first bytes up to the bound, cut before a character that does not fit.
std::string Cut(const std::string& caption) {
  if (caption.size() <= CaptionTable::kMaxCaptionBytes) return caption;
  size_t end = CaptionTable::kMaxCaptionBytes;
  while (end > 0 && (static_cast<unsigned char>(caption[end]) & 0xC0) == 0x80) --end;
  return caption.substr(0, end);
}

}  // namespace

ScreenList ReadScreenList(std::string_view text, int maxNesting) {
  ScreenListReader reader(maxNesting);
  reader.list.whole = true;
  const bool parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &reader);
  ScreenList list = std::move(reader.list);
  list.parsed = parsed && !reader.refused;
  if (!list.parsed) list = {};
  return list;
}

bool IsAddressText(const std::string& text) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN || text.find('\0') != std::string::npos) return false;
  unsigned char address[16];
  return inet_pton(AF_INET, text.c_str(), address) == 1 || inet_pton(AF_INET6, text.c_str(), address) == 1;
}

void CaptionTable::Set(const std::string& address, const std::string& caption) {
  if (!IsAddressText(address)) return;
  auto it = index_.find(address);
  if (it != index_.end()) {
    order_.splice(order_.end(), order_, it->second);
    it->second->second = Cut(caption);
    return;
  }
  if (index_.size() >= kMaxEntries) {
    index_.erase(order_.front().first);
    order_.pop_front();
  }
  order_.emplace_back(address, Cut(caption));
  index_.emplace(address, std::prev(order_.end()));
}

std::string CaptionTable::Find(const std::string& key) const {
  auto it = index_.find(key);
  return it == index_.end() ? std::string() : it->second->second;
}
