// The command interface on TZenfaForm's window: the start message of a second instance,
// WM_ZENFA_CMD with a code, and WM_COPYDATA with a code and a UTF-16 text; the caption
// table that command 4 fills (CaptionTable.h); and the status notification.
#include <cstring>

#include "common/ZenfaInterface.h"
#include "fmx/sysutils.h"
#include "zenfa/display/device/DebugLog.h"
#include "zenfa/display/screen/VideoScreen.h"
#include "zenfa/shell/ProjectionForm.h"
#include "zenfa/shell/StreamingModules.h"
#include "zenfa/shell/ZenfaForm.h"

namespace {

// The body of a WM_COPYDATA: cbData / 2 UTF-16 units, an odd last byte ignored.
std::u16string Body(const COPYDATASTRUCT* data) {
  if (!data || !data->lpData || data->cbData < 2) return {};
  std::u16string text(data->cbData / 2, u'\0');
  std::memcpy(text.data(), data->lpData, text.size() * 2);
  return text;
}

// The bodies the system sends are lists of a few flat objects. A text nested deeper than
// this is refused unparsed: millions of nested arrays held the UI thread for well over
// the senders' wait.
constexpr int kMaxBodyNesting = 64;

// Whether the arrays and objects of a JSON text nest at most `limit` deep (brackets inside
// strings do not count).
bool NestingWithin(const std::string& text, int limit) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// One JSON value, or a discarded value when the body does not parse or nests too deep.
nlohmann::json Parse(const std::u16string& body) {
  const std::string text = Utf16ToUtf8(body);
  if (!NestingWithin(text, kMaxBodyNesting)) {
    DebugLog("WM_COPYDATA body nested deeper than %d levels, refused\n", kMaxBodyNesting);
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
  return nlohmann::json::parse(text, nullptr, false);
}

// The strings of a JSON array whose first four characters are "rtsp", in order.
std::vector<std::u16string> RtspUrls(const nlohmann::json& list) {
  std::vector<std::u16string> urls;
  if (!list.is_array()) return urls;
  for (const auto& item : list)
    if (item.is_string()) {
      const std::string& text = item.get_ref<const std::string&>();
      if (text.compare(0, 4, "rtsp") == 0 && text.size() >= 4) urls.push_back(Utf8ToUtf16(text));
    }
  return urls;
}

}  // namespace

void TZenfaForm::WndProc(TMessage& Message) {
  if (ProStartMessage != 0 && Message.Msg == ProStartMessage) {
    // The help window may open the network-check dialog modally: its nested loop must
    // not hold a sender's wait or run later messages inside this one.
    ReplyMessage(1);
    try {
      if (!VideoScreen::HasReceivers()) {
        int width, height;
        ScreenSize(width, height);
        StartAirplay(width, height, GetProjectionCode());
        btnAirPlay->SetText("Stop AirPlay");
      }
      Message.Result = 1;
    } catch (const std::exception& e) {
      DebugLog("Exception: %s\n", e.what());
    }
    return;
  }
  if (Message.Msg == WM_ZENFA_CMD) {
    try {
      HandleCommand(Message.WParam, Message.LParam, Message.Result);
    } catch (const std::exception& e) {
      DebugLog("Exception: %s\n", e.what());
    }
    return;
  }
  if (Message.Msg == WM_COPYDATA) {
    try {
      Message.Result = HandleCopyData(Message.WParam, reinterpret_cast<const COPYDATASTRUCT*>(Message.LParam));
    } catch (const std::exception& e) {
      DebugLog("Exception: %s\n", e.what());
    }
    return;
  }
  Message.Result = CallWindowProcW(oldWndProc_, FormToHWND(this), Message.Msg, Message.WParam, Message.LParam);
}

void TZenfaForm::HandleCommand(WPARAM code, LPARAM argument, LRESULT& result) {
  switch (code) {
    case ZENFA_CMD_ALIVE:
      result = 1;
      return;
    case ZENFA_CMD_RTSP_SERVER: {
      // The group client waits 300 ms for the reply; the server's start takes longer.
      // Answer first, then start (once GStreamer is ready), then tell the status window
      // what came of it.
      ReplyMessage(1);
      if (argument == 1) {
        StartServer([] { ZenfaForm->NotifyStatus(ZENFA_STATUS_RTSP_SERVER, RtspServer::IsRunning() ? 1 : 0, ""); });
      } else {
        StopServer();
        NotifyStatus(ZENFA_STATUS_RTSP_SERVER, 0, "");
      }
      result = 1;
      return;
    }
    case ZENFA_CMD_PUSH_STOP:
      PushStop();
      result = 1;
      return;
    case ZENFA_CMD_IS_LIVE:
      result = (RtspServer::IsRunning() || IsPushing() || IsPulling()) ? 1 : 0;
      return;
    case ZENFA_CMD_PULL_STOP:
      PullStop(false);
      result = 1;
      return;
    case ZENFA_CMD_RECEIVE_STOP:
      StopReception(false);
      result = 1;
      return;
    case ZENFA_CMD_STOP_ALL:
      StopReception(true);
      result = 1;
      return;
    default:
      return;  // 3 to 6 and unknown codes: reply 0, not passed on
  }
}

LRESULT TZenfaForm::HandleCopyData(WPARAM code, const COPYDATASTRUCT* data) {
  int width, height;
  ScreenSize(width, height);
  switch (code) {
    case ZENFA_DATA_SCREENS: {
      // Refused unread: a body past the bound would hold this thread for its reading alone.
      if (data && data->cbData > ZENFA_SCREENS_MAX_BYTES) {
        DebugLog("screen list of %lu bytes refused\n", static_cast<unsigned long>(data->cbData));
        return 0;
      }
      ScreenList list = ReadScreenList(Utf16ToUtf8(Body(data)), kMaxBodyNesting);
      if (!list.parsed) return 0;
      SetGroupList(list.entries);
      return list.whole ? 1 : 0;
    }
    case ZENFA_DATA_RECEIVE_SSID: {
      nlohmann::json object = Parse(Body(data));
      if (object.is_discarded() || !object.is_object() || !object.contains("ssid")) return 0;
      ReplyMessage(1);  // before the help window and its modal dialog (see the "/pro" message)
      StartAirplay(width, height, "");
      return 1;
    }
    case ZENFA_DATA_PUSH_START: {
      nlohmann::json list = Parse(Body(data));
      if (list.is_discarded()) return 0;
      std::vector<std::u16string> urls = RtspUrls(list);
      if (urls.empty()) return 0;
      try {
        return PushStart(urls, width, height, 30) ? 1 : 0;
      } catch (const std::exception& e) {
        DebugLog("PushStart Exception: %s\n", e.what());
        return 0;
      }
    }
    case ZENFA_DATA_RECEIVE_CODE: {
      ReplyMessage(1);  // before the help window and its modal dialog (see the "/pro" message)
      std::string code = GetProjectionCode();
      StartAirplay(width, height, code);
      VideoScreen::RegisterAirPlay(("TELVARO-" + code).c_str());
      return 1;
    }
    case ZENFA_DATA_IS_CODE:
      return Utf16ToUtf8(Body(data)) == ProjectionCode.Get() ? 1 : 0;
    case ZENFA_DATA_PULL_START: {
      nlohmann::json list = Parse(Body(data));
      if (list.is_discarded()) return 0;
      std::vector<std::u16string> urls = RtspUrls(list);
      if (urls.empty()) return 0;
      EnsureDisplay();
      try {
        return PullStart(urls) ? 1 : 0;
      } catch (const std::exception& e) {
        DebugLog("PullStart Exception: %s\n", e.what());
        return 0;
      }
    }
    default:
      return 0;
  }
}

void TZenfaForm::SetGroupList(const std::vector<ScreenEntry>& entries) {
  std::lock_guard<std::mutex> hold(GroupListLock);
  for (const ScreenEntry& entry : entries) captionTable.Set(entry.ip, entry.name);
}

std::string TZenfaForm::OnChannelCaption(const std::string& key) {
  std::lock_guard<std::mutex> hold(GroupListLock);
  return captionTable.Find(key);
}

void TZenfaForm::NotifyStatus(int32_t type, int32_t code, const std::string& message) {
  nlohmann::ordered_json status;
  status["Type"] = type;
  status["Code"] = code;
  status["Msg"] = message;
  const std::u16string text = Utf8ToUtf16(status.dump());
  // The record is a fixed 8,192-byte buffer; a longer text is cut to fit.
  static constexpr size_t kBufferBytes = 8192;
  char16_t buffer[kBufferBytes / 2] = {};
  const size_t units = std::min(text.size(), kBufferBytes / 2);
  std::memcpy(buffer, text.data(), units * 2);
  HWND target = FindWindowRetry(kStatusWindowClass, kStatusWindowTitle);
  if (!target) return;
  COPYDATASTRUCT data{COPYDATA_TAG, DWORD(units * 2), buffer};
  DWORD_PTR ignored = 0;
  SendMessageTimeoutW(target, WM_COPYDATA, ZENFA_NOTIFY_STATUS, reinterpret_cast<LPARAM>(&data), SMTO_NORMAL, 300,
                      &ignored);
}
