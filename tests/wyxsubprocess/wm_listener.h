// tools/wmsg listening as a window of another program; every message it receives kept
// as its JSON line.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "wyxteam/fake_zenfa.h"

class WmListener {
 public:
  WmListener(const std::string& className, const std::string& title, std::vector<std::string> flags = {})
      : window_(className, title, flags, [](const nlohmann::json& m) -> std::optional<nlohmann::json> { return m; }) {}
  // The next message, or a null JSON after the time-out.
  nlohmann::json Next(int timeoutMs = 20000) { return window_.Next(timeoutMs).value_or(nullptr); }

 private:
  WmsgWindow<nlohmann::json> window_;
};
