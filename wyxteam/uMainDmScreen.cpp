// Control of the projection program Zenfa by the classroom host's group list and screen
// statuses: methods of TMainDm (see uMainDm.h for the threads and locks).
//
// What Zenfa was last told (FServerOn, FPullUrls) is kept so that repeated statuses send
// only what changed. It changes only when Zenfa answers 1, so a command that did not
// arrive goes out again with the next status, and it belongs to one window: a restarted
// Zenfa has a new handle (handles are never reused) and starts from nothing.
#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

#include "win32/ws2tcpip.h"
#include "wyxteam/uMainDm.h"
#include "wyxteam/uSysConfig.h"

namespace {

using json = nlohmann::json;

// Texts from the network may carry invalid UTF-8: it is replaced, never thrown about.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// A text from the network for a log line: quoted and escaped, at most 64 bytes of it.
std::string Quoted(const std::string& text) { return Dump(json(text.substr(0, 64))); }

// A screen list that fits Swap is one that Zenfa reads.
static_assert(kSwapSize <= ZENFA_SCREENS_MAX_BYTES);

std::string GroupName(int32_t Num) { return std::to_string(Num) + " 组"; }

// The host part of an RTSP URL for an address the classroom host sent: an IPv4 literal,
// or an IPv6 literal in brackets, written in its usual form; empty when the text is no IP
// literal (it would otherwise enter the URL and the JSON text as it is).
std::string UrlHost(const std::string& Address) {
  if (Address.empty() || Address.find('\0') != std::string::npos) return {};
  char text[INET6_ADDRSTRLEN];
  in_addr v4;
  if (inet_pton(AF_INET, Address.c_str(), &v4) == 1 && inet_ntop(AF_INET, &v4, text, sizeof text))
    return text;
  in6_addr v6;
  if (inet_pton(AF_INET6, Address.c_str(), &v6) == 1 && inet_ntop(AF_INET6, &v6, text, sizeof text))
    return std::string("[") + text + "]";
  return {};
}

}  // namespace

void TMainDm::RegisterScreenHandlers() {
  RegisterEvent(CMD_PUSH_TEAM_SCREEN, TeamMsgClassOf<TPushTeamScreen>(),
                [this](TTeamMsg* Msg, TStream*, std::unique_ptr<TTeamMsg>&, std::unique_ptr<TStringList>&) {
                  const auto& teams = static_cast<TPushTeamScreen*>(Msg)->Teams();
                  std::lock_guard<std::recursive_mutex> g(FZenfaLock);
                  HWND Wnd = FindZenfa();
                  if (!Wnd) return;  // a group list is not held for a later Zenfa
                  int32_t own = SysConfig ? int32_t(SysConfig->FTeamNum) : 0;
                  std::vector<std::pair<std::string, std::string>> entries;
                  entries.reserve(teams.size() + 1);
                  entries.emplace_back(SysConfig ? SysConfig->FRoomIp : std::string(), "主屏");
                  for (const auto& t : teams)
                    if (t->Num != own) entries.emplace_back(t->Ip, GroupName(t->Num));
                  SetScreens(Wnd, entries);
                });
  RegisterEvent(CMD_PUSH_TEAM_SCREEN_STATUS, TeamMsgClassOf<TPushTeamScreenStatus>(),
                [this](TTeamMsg* Msg, TStream*, std::unique_ptr<TTeamMsg>&, std::unique_ptr<TStringList>&) {
                  SetScreenStatus(static_cast<TPushTeamScreenStatus*>(Msg)->Status());
                });
}

HWND TMainDm::FindZenfa() {
  HWND Wnd = FindWindowW(kZenfaWindowClass, kZenfaWindowTitle);
  if (Wnd && Wnd != FZenfaWnd) {
    if (FZenfaWnd && (FServerOn || !FPullUrls.empty()))
      Log("Zenfa 窗口已更换，此前的 RTSP 服务器和拉流状态作废");
    FServerOn = false;
    FPullUrls.clear();
    FZenfaWnd = Wnd;
  }
  return Wnd;
}

bool TMainDm::SendZenfaCmd(HWND Wnd, WPARAM Code, LPARAM Arg, DWORD_PTR& Reply) {
  Reply = 0;
  return SendMessageTimeoutW(Wnd, WM_ZENFA_CMD, Code, Arg, SMTO_NORMAL, ZenfaSendTimeout, &Reply) != 0;
}

bool TMainDm::SendZenfaText(HWND Wnd, WPARAM Code, const std::string& Utf8Text, DWORD_PTR& Reply) {
  Reply = 0;
  std::u16string text = Utf8ToUtf16(Utf8Text);
  size_t bytes = text.size() * sizeof(char16_t);
  if (bytes > kSwapSize) {
    // A cut text is no JSON any more; the callers keep their texts within the size.
    Log("发送给 Zenfa 的文本过长 (%zu 字节)，未发送", bytes);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  if (Swap.size() != kSwapSize) Swap.resize(kSwapSize);
  std::fill(Swap.begin(), Swap.end(), uint8_t(0));
  if (bytes) std::memcpy(Swap.data(), text.data(), bytes);
  FCds.dwData = COPYDATA_TAG;
  FCds.cbData = DWORD(bytes);
  FCds.lpData = Swap.data();
  return SendMessageTimeoutW(Wnd, WM_COPYDATA, Code, reinterpret_cast<LPARAM>(&FCds), SMTO_NORMAL, ZenfaSendTimeout,
                             &Reply) != 0;
}

void TMainDm::SetScreenStatus(const TTeamScreenStatusPb& Status) {
  std::lock_guard<std::recursive_mutex> g(FZenfaLock);
  int32_t teamNum = SysConfig ? int32_t(SysConfig->FTeamNum) : 0;
  std::string roomIp = SysConfig ? SysConfig->FRoomIp : std::string();
  const std::vector<int32_t>& Ids = Status.Ids;
  Log("SetScreenStatus: 收到屏幕状态指令 mode=%d, ids=%d 个, 本机 TeamNum=%d", Status.Mode, int(Ids.size()), teamNum);
  HWND Wnd = FindZenfa();
  if (!Wnd) {
    Log("SetScreenStatus: mode=%d 到达时 Zenfa 窗口未找到，后台重试 ~30s", Status.Mode);
    HoldStatus(Status.Encode());
    return;
  }
  // This status is newer than any held one, which must not follow it.
  DropHeldStatus();
  DWORD_PTR R;
  SendZenfaCmd(Wnd, ZENFA_CMD_PUSH_STOP, 0, R);
  Log("SetScreenStatus: mode=%d, ids 共 %d 个, 本机 TeamNum=%d", Status.Mode, int(Ids.size()), teamNum);
  bool mine = std::find(Ids.begin(), Ids.end(), teamNum) != Ids.end();
  switch (Status.Mode) {
    case SM_STOP:
    case SM_STOP2:
      SetZenfaServer(Wnd, false);
      StopPull(Wnd);
      break;
    case SM_SYNC:
      if (mine) {
        Log("SM_SYNC: 本机是广播源(ids 含 TeamNum=%d)，启动本机 RTSP 服务器", teamNum);
        StopPull(Wnd);
        SetZenfaServer(Wnd, true);
        break;
      }
      {
        SetZenfaServer(Wnd, false);
        // The source: the main screen for id 0, else the first group named by the first id.
        std::string source;
        if (!Ids.empty()) {
          if (Ids[0] == 0) {
            source = roomIp;
          } else {
            for (const auto& t : Status.Teams())
              if (t->Num == Ids[0]) {
                source = t->Ip;
                break;
              }
          }
        }
        if (source.starts_with("::ffff:")) source.erase(0, 7);
        if (source.empty()) {
          Log("SM_SYNC 收方未解析到广播源 IP\\n");
        } else if (std::string host = UrlHost(source); host.empty()) {
          Log("SM_SYNC: 拉流源不是 IP 地址，不拉流: %s", Quoted(source).c_str());
        } else {
          Log("SM_SYNC: 本机是接收端，拉流源=%s", source.c_str());
          SetPullUrls(Wnd, Dump(json::array({"rtsp://" + host + ":8554/live.sdp"})));
        }
        // The captions go out also when no source was found.
        std::vector<std::pair<std::string, std::string>> entries;
        entries.emplace_back(roomIp, "主屏");
        if (!Ids.empty())
          for (const auto& t : Status.Teams())
            if (t->Num == Ids[0]) entries.emplace_back(t->Ip, GroupName(t->Num));
        SetScreens(Wnd, entries);
      }
      break;
    case SM_PUBLISH:
      if (mine) {
        StopPull(Wnd);
        SetZenfaServer(Wnd, true);
      }
      break;
    default:
      break;
  }
}

void TMainDm::SetZenfaServer(HWND Wnd, bool On) {
  std::lock_guard<std::recursive_mutex> g(FZenfaLock);
  // Off only after an acknowledged on; on is always sent.
  if (!On && !FServerOn) return;
  DWORD_PTR R;
  if (SendZenfaCmd(Wnd, ZENFA_CMD_RTSP_SERVER, On ? 1 : 0, R)) {
    if (R == 1) FServerOn = On;
    Log("SetZenfaServer(%d) 已发送到 Zenfa, Res=%d", On ? 1 : 0, int(R));
  } else {
    DWORD error = GetLastError();
    Log("SetZenfaServer(%d) 发送失败: SendMessageTimeout 未送达, LastError=%d", On ? 1 : 0, int(error));
  }
  if (On) ScheduleLiveCheck();
}

void TMainDm::SetPullUrls(HWND Wnd, const std::string& Urls) {
  std::lock_guard<std::recursive_mutex> g(FZenfaLock);
  if (Urls == FPullUrls) return;
  DWORD_PTR R;
  bool sent = SendZenfaText(Wnd, ZENFA_DATA_PULL_START, Urls, R);
  if (sent && R == 1) {
    FPullUrls = Urls;
  } else {
    DWORD error = sent ? 0 : GetLastError();
    Log("SetPullUrls: Zenfa 未接受拉流列表 (Res=%d, LastError=%d)，下次状态重发", int(R), int(error));
  }
}

void TMainDm::StopPull(HWND Wnd) {
  std::lock_guard<std::recursive_mutex> g(FZenfaLock);
  if (FPullUrls.empty()) return;
  DWORD_PTR R;
  bool sent = SendZenfaCmd(Wnd, ZENFA_CMD_PULL_STOP, 0, R);
  if (sent && R == 1) {
    FPullUrls.clear();
  } else {
    DWORD error = sent ? 0 : GetLastError();
    Log("StopPull: Zenfa 未确认停止拉流 (Res=%d, LastError=%d)，下次状态重发", int(R), int(error));
  }
}

void TMainDm::SetScreens(HWND Wnd, const std::vector<std::pair<std::string, std::string>>& Entries) {
  std::lock_guard<std::recursive_mutex> g(FZenfaLock);
  // Whole entries only, as many as fit Swap as UTF-16 (a cut text would be no JSON) and
  // as Zenfa takes in one list (it refuses a longer one whole).
  json list = json::array();
  size_t units = 2;  // the brackets
  for (const auto& [ip, name] : Entries) {
    json entry = {{"ip", ip}, {"name", name}};
    size_t more = Utf8ToUtf16(Dump(entry)).size() + (list.empty() ? 0 : 1);
    if ((units + more) * sizeof(char16_t) > kSwapSize || list.size() == ZENFA_SCREENS_MAX_ENTRIES) {
      Log("屏幕列表过长，只发送前 %zu 项（共 %zu 项）", list.size(), Entries.size());
      break;
    }
    units += more;
    list.push_back(std::move(entry));
  }
  DWORD_PTR R;
  SendZenfaText(Wnd, ZENFA_DATA_SCREENS, Dump(list), R);
}

// ---- the held status and its retry thread -----------------------------------------------

void TMainDm::HoldStatus(TBytes Bytes) {
  std::lock_guard<std::mutex> l(FRetryMutex);
  if (FStopping) return;
  FPendingStatus = std::move(Bytes);
  ++FPendingGen;
  if (!FRetryThread.joinable()) FRetryThread = std::thread([this] { RetryThreadRun(); });
  FRetrySignal.notify_all();
}

void TMainDm::DropHeldStatus() {
  std::lock_guard<std::mutex> l(FRetryMutex);
  if (!FPendingStatus) return;
  FPendingStatus.reset();
  ++FPendingGen;
}

void TMainDm::RetryThreadRun() {
  std::unique_lock<std::mutex> l(FRetryMutex);
  while (!FStopping) {
    if (!FPendingStatus) {
      FRetrySignal.wait(l);
      continue;
    }
    // Looks for the window every 500 ms; a newer status starts the count again.
    uint64_t gen = FPendingGen;
    int n = 0;
    while (FPendingStatus) {
      if (FRetrySignal.wait_for(l, std::chrono::milliseconds(ZenfaRetryInterval), [this] { return FStopping.load(); }))
        return;
      if (!FPendingStatus) break;
      if (FPendingGen != gen) {
        gen = FPendingGen;
        n = 0;
      }
      ++n;
      l.unlock();
      HWND Wnd = FindWindowW(kZenfaWindowClass, kZenfaWindowTitle);
      if (Wnd) {
        // FZenfaLock before taking the status out: a newer status that the receive
        // thread applies meanwhile then either drops this one or comes after it.
        std::lock_guard<std::recursive_mutex> z(FZenfaLock);
        l.lock();
        if (!FPendingStatus || FPendingGen != gen) continue;
        TBytes bytes = std::move(*FPendingStatus);
        FPendingStatus.reset();
        l.unlock();
        Log("SetScreenStatus: 重试第 %d 次找到 Zenfa 窗口，重发指令", n);
        try {
          TTeamScreenStatusPb status;
          status.Decode(bytes);
          SetScreenStatus(status);
        } catch (const std::exception& e) {
          Log("设置屏幕状态失败：%s\\n", OneLine(e.what()).c_str());
        }
        l.lock();
        break;
      }
      l.lock();
      if (n >= ZenfaRetryLooks && FPendingStatus && FPendingGen == gen) {
        Log("SetScreenStatus: 重试 30s 仍未找到 Zenfa 窗口，指令放弃（Zenfa 未运行？）");
        FPendingStatus.reset();
      }
    }
  }
}

// ---- the live check ---------------------------------------------------------------------

void TMainDm::ScheduleLiveCheck() {
  std::lock_guard<std::mutex> l(FCheckMutex);
  if (FStopping) return;
  FLiveChecks.push_back(std::chrono::steady_clock::now() + std::chrono::milliseconds(ZenfaLiveCheckDelay));
  if (!FCheckThread.joinable()) FCheckThread = std::thread([this] { LiveCheckThreadRun(); });
  FCheckSignal.notify_all();
}

void TMainDm::LiveCheckThreadRun() {
  std::unique_lock<std::mutex> l(FCheckMutex);
  while (!FStopping) {
    if (FLiveChecks.empty()) {
      FCheckSignal.wait(l);
      continue;
    }
    if (FCheckSignal.wait_until(l, FLiveChecks.front(), [this] { return FStopping.load(); })) break;
    FLiveChecks.pop_front();
    l.unlock();
    CheckLive();
    l.lock();
  }
}

void TMainDm::CheckLive() {
  // Reads the window and logs; changes nothing.
  HWND Wnd = FindWindowW(kZenfaWindowClass, kZenfaWindowTitle);
  if (!Wnd) {
    Log("RTSP 服务器回查: 3 秒后仍找不到 Zenfa 窗口");
    return;
  }
  DWORD_PTR R;
  if (SendZenfaCmd(Wnd, ZENFA_CMD_IS_LIVE, 0, R)) {
    Log("RTSP 服务器回查: Zenfa 直播状态=%d (0=服务器没起来, 看 Zenfa 旁 RtspServer.log)", int(R));
  } else {
    DWORD error = GetLastError();
    Log("RTSP 服务器回查: MSG 8 发送失败 LastError=%d", int(error));
  }
}

void TMainDm::StopScreenThreads() {
  // FStopping is set: no thread starts any more once each lock has been taken here.
  {
    std::lock_guard<std::mutex> l(FRetryMutex);
    FRetrySignal.notify_all();
  }
  if (FRetryThread.joinable()) FRetryThread.join();
  // The retry thread may have scheduled a check before it ended.
  {
    std::lock_guard<std::mutex> l(FCheckMutex);
    FCheckSignal.notify_all();
  }
  if (FCheckThread.joinable()) FCheckThread.join();
}
