#include "wyxteam/uMainDm.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "common/uDataDir.h"
#include "win32/windows.h"
#include "wyxteam/Utils.h"
#include "wyxteam/uSysConfig.h"
#include "wyxteam/uSysConfigForm.h"
#include "fmx/classes.h"
#include "fmx/forms.h"

std::unique_ptr<TMainDm> MainDm;

namespace {

// A temp file of large file data that goes with its stream, so a host sending 100 MiB a
// frame cannot fill the disk.
class TTempFileStream : public TFileStream {
 public:
  explicit TTempFileStream(const std::string& FileName) : TFileStream(FileName, fmCreate) {}
  ~TTempFileStream() override {
    std::error_code ec;
    std::filesystem::remove(FileName(), ec);  // the descriptor closes right after; removal is fine while open
  }
};

void PutInt32(TIdBytes& out, int32_t v) {
  uint32_t u = uint32_t(v);
  out.push_back(uint8_t(u >> 24));
  out.push_back(uint8_t(u >> 16));
  out.push_back(uint8_t(u >> 8));
  out.push_back(uint8_t(u));
}

// Ends a request without a response: its callback gets an error naming the cause.
void FailRequest(TRequest& R, int32_t EType, const std::string& Text) {
  TSTCException error;
  error.Cmd = R.Cmd;
  error.EType = EType;
  error.Params.push_back(Text);
  try {
    if (R.Callback) R.Callback(R.Req.get(), &error, nullptr, nullptr);
  } catch (...) {
    Log("返回执行错误\\n");
  }
}

bool ValidLengths(int32_t B, int32_t F) { return B >= 0 && B <= kMaxBodyLength && F >= 0 && F <= kMaxFileLength; }

}  // namespace

// Socket errors carry a line break.
std::string OneLine(const char* text) {
  std::string s = text;
  for (char& c : s)
    if (c == '\r' || c == '\n') c = ' ';
  return s;
}

// ---- Log --------------------------------------------------------------------------------

namespace {

// A host that repeats one unknown command, or a room computer that refuses every connect,
// would otherwise write the log at its own pace: a line that repeats the one before is
// counted instead of written, and the file is kept to this size, its older half moved
// aside (the previous run's files go at the program's start).
constexpr long kLogFileBytes = 2 << 20;
constexpr char kLogFile[] = "/TeamDm.log";
constexpr char kOldLogFile[] = "/TeamDm.old.log";
// A line repeated without pause still has its count written this often.
constexpr ULONGLONG kRepeatReportMs = 60000;

std::string LogStamp() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "%02u-%02u %02u:%02u:%02u.%03u ", t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond,
                t.wMilliseconds);
  return stamp;
}

// Appends whole lines; a file that would pass its size becomes the old one first.
void AppendLogLines(const std::string& lines) {
  std::string dir = GetDataDir("Lumora/Team");
  std::string path = dir + kLogFile;
  FILE* f = std::fopen(path.c_str(), "ab");
  if (!f) return;
  long size = std::ftell(f);
  if (size > 3 && size + long(lines.size()) > kLogFileBytes) {
    std::fclose(f);
    std::error_code ec;
    std::filesystem::rename(path, dir + kOldLogFile, ec);
    f = std::fopen(path.c_str(), "ab");
    if (!f) return;
    size = std::ftell(f);
  }
  if (size == 0) std::fputs("\xEF\xBB\xBF", f);
  std::fwrite(lines.data(), 1, lines.size(), f);
  std::fclose(f);
}

// What the log last wrote and how often it came again since. Guarded by its lock.
struct LogRepeats {
  std::mutex lock;
  std::string text;
  uint64_t count = 0;
  std::string lastStamp;     // of the latest repeat
  ULONGLONG reportedAt = 0;  // tick of the line or count last written
};

std::string RepeatLine(const LogRepeats& r) {
  return r.lastStamp + "上一行又重复了 " + std::to_string(r.count) + " 次\r\n";
}

}  // namespace

void Log(const char* Format, ...) {
  char small[512];
  va_list args;
  va_start(args, Format);
  int n = std::vsnprintf(small, sizeof small, Format, args);
  va_end(args);
  if (n < 0) return;
  std::string text;
  if (size_t(n) < sizeof small) {
    text.assign(small, size_t(n));
  } else {
    text.resize(size_t(n) + 1);
    va_start(args, Format);
    std::vsnprintf(text.data(), text.size(), Format, args);
    va_end(args);
    text.resize(size_t(n));
  }
  // One writer at a time: two threads finding the file new would each write a mark,
  // and lines written in pieces could interleave.
  static LogRepeats repeats;
  std::lock_guard<std::mutex> guard(repeats.lock);
  std::string stamp = LogStamp();
  ULONGLONG now = GetTickCount64();
  if (text == repeats.text) {
    ++repeats.count;
    repeats.lastStamp = std::move(stamp);
    if (now - repeats.reportedAt < kRepeatReportMs) return;
    AppendLogLines(RepeatLine(repeats));
    repeats.count = 0;
    repeats.reportedAt = now;
    return;
  }
  std::string lines;
  if (repeats.count) lines = RepeatLine(repeats);
  lines += stamp + text + "\r\n";
  AppendLogLines(lines);
  repeats.text = std::move(text);
  repeats.count = 0;
  repeats.reportedAt = now;
}

// ---- TRequest ---------------------------------------------------------------------------

TRequest::TRequest(int32_t ACmd, std::unique_ptr<TTeamMsg> AReq, std::unique_ptr<TStringList> AFiles,
                   TTeamMsgClass AResClass, TSendCallback ACallback)
    : Cmd(ACmd), Req(std::move(AReq)), Files(std::move(AFiles)), ResClass(AResClass), Callback(std::move(ACallback)) {}

std::unique_ptr<TTeamMsg> TRequest::ParseRes(std::span<const uint8_t> Buf) const {
  std::unique_ptr<TTeamMsg> res = ResClass ? ResClass() : std::make_unique<TTeamMsg>();
  res->Decode(Buf);
  return res;
}

// ---- TMainDm ----------------------------------------------------------------------------

TMainDm::TMainDm() {
  std::string path = SysConfigPath();
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    SysConfig = std::make_unique<TSysConfig>(path);
  } else {
    TSysConfigForm form(nullptr);
    if (form.ShowModal() != mrOk) return;  // cancelled: SysConfig stays as it was, the program ends
    SysConfig->Save(path);
  }
  if (!SysConfig) return;
  FUiThread = TThread::IsUiThread();
  Log("Config: %s %llu\\n", SysConfigPath().c_str(), (unsigned long long)SysConfig->FTeamId);
  CltTcp.ConnectTimeout = 3000;
  CltTcp.ReadTimeout = -1;
  CltTcp.OnConnected = [this](TIdTCPClient*) { CltTcpConnected(); };
  CltTcp.OnDisconnected = [this](TIdTCPClient*) { CltTcpDisconnected(); };
  FTempDir = GetTempSubDir("WyxTeam") + "/";
  // Files of an earlier run that ended before freeing them.
  try {
    ClearDirectory(FTempDir);
  } catch (const std::exception& e) {
    Log("清理临时目录失败：%s\\n", OneLine(e.what()).c_str());
  }
  RegisterScreenHandlers();
  FLinkReady = true;
  FStarter = std::thread([this] {
    if (WaitStop(1000)) return;
    FSendThread = std::thread([this] { SendThreadRun(); });
    FRecvThread = std::thread([this] { RecvThreadRun(); });
  });
}

TMainDm::~TMainDm() {
  {
    std::lock_guard<std::mutex> g(FStopMutex);
    FStopping = true;
  }
  FStopSignal.notify_all();
  if (FStarter.joinable()) FStarter.join();  // the starter has made both threads or none
  CltTcp.Disconnect();                        // wakes a thread blocked on the socket
  if (FSendThread.joinable()) FSendThread.join();
  if (FRecvThread.joinable()) FRecvThread.join();
  // After the link's threads: a handler may still have handed work to these.
  StopScreenThreads();
}

bool TMainDm::WaitStop(unsigned ms) {
  std::unique_lock<std::mutex> l(FStopMutex);
  return FStopSignal.wait_for(l, std::chrono::milliseconds(ms), [this] { return FStopping.load(); });
}

void TMainDm::Enqueue(std::unique_ptr<TRequest> R) {
  std::lock_guard<std::mutex> g(FQueueLock);
  RequestQueue.push_back(std::move(R));
}

void TMainDm::RegisterEvent(int32_t Cmd, TTeamMsgClass MsgClass, TRecvCallback Callback) {
  std::lock_guard<std::recursive_mutex> g(FTcpLock);
  FEventMap[uint32_t(Cmd)] = TProtoEvent{MsgClass, std::move(Callback)};
}

std::pair<int32_t, int32_t> TMainDm::LoginScreenSize() {
  // The screen can change between logins (a projector plugged in, the resolution set
  // anew), so it is read each time, on the thread that owns the display connection.
  auto read = [] {
    try {
      if (IFMXScreenService* service = GetScreenService()) {
        TPointF size = service->GetScreenSize();
        return std::pair<int32_t, int32_t>(int32_t(size.X), int32_t(size.Y));
      }
    } catch (const std::exception& e) {
      Log("读取屏幕尺寸失败：%s\\n", OneLine(e.what()).c_str());
    }
    return std::pair<int32_t, int32_t>(0, 0);
  };
  if (TThread::IsUiThread()) return read();
  if (!FUiThread) return {0, 0};
  struct Answer {
    std::mutex Lock;
    std::condition_variable Done;
    std::optional<std::pair<int32_t, int32_t>> Size;
  };
  // Shared with the queued call, which may run after this wait has given up.
  auto answer = std::make_shared<Answer>();
  TThread::ForceQueue(nullptr, [answer, read] {
    auto size = read();
    std::lock_guard<std::mutex> g(answer->Lock);
    answer->Size = size;
    answer->Done.notify_all();
  });
  std::unique_lock<std::mutex> l(answer->Lock);
  // The UI thread may be the one destroying the data module and waiting for this thread;
  // and a UI thread that does not answer for long must not keep the link from logging in.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(LoginScreenWait);
  while (!answer->Size && !FStopping && std::chrono::steady_clock::now() < deadline)
    answer->Done.wait_for(l, std::chrono::milliseconds(50));
  if (!answer->Size && !FStopping) Log("Login screen size: the UI thread did not answer\\n");
  return answer->Size.value_or(std::pair<int32_t, int32_t>(0, 0));
}

void TMainDm::Login() {
  auto req = std::make_unique<TTeamLoginReq>();
  req->Num = int32_t(SysConfig ? SysConfig->FTeamNum : 0);
  auto [w, h] = LoginScreenSize();
  // A host lays the group out by this size; 0 means no screen was known, worth a line
  // when the host shows the group wrongly.
  if (w <= 0 || h <= 0) Log("Login screen size %d x %d\\n", w, h);
  req->W = std::min(w, 1920);
  req->H = std::min(h, 1080);
  Enqueue(std::make_unique<TRequest>(CMD_TEAM_LOGIN, std::move(req), nullptr, TeamMsgClassOf<TTeamLoginRes>(),
                                     [this](TTeamMsg*, TSTCException* Error, TTeamMsg*, TStream*) {
                                       if (!Error) Logined = true;
                                     }));
}

void TMainDm::GetTeamScreenStatus() {
  Enqueue(std::make_unique<TRequest>(CMD_GET_TEAM_SCREEN_STATUS, std::make_unique<TTeamScreenStatusReq>(), nullptr,
                                     TeamMsgClassOf<TTeamScreenStatusRes>(),
                                     [this](TTeamMsg*, TSTCException* Error, TTeamMsg* Res, TStream*) {
                                       if (Error || !Res) return;
                                       try {
                                         SetScreenStatus(static_cast<TTeamScreenStatusRes*>(Res)->Status());
                                       } catch (const std::exception& e) {
                                         Log("设置屏幕状态失败：%s\\n", OneLine(e.what()).c_str());
                                       }
                                     }));
}

void TMainDm::CltTcpConnected() {
  Connected = true;
  Logined = false;
  {
    // A login that never went out belongs to an earlier connection; this connect's
    // login replaces it.
    std::lock_guard<std::mutex> g(FQueueLock);
    std::erase_if(RequestQueue, [](const std::unique_ptr<TRequest>& r) { return r->Cmd == CMD_TEAM_LOGIN; });
  }
  Login();
}

void TMainDm::CltTcpDisconnected() {
  Connected = false;
  Logined = false;
  if (FStopping) return;  // what is still awaited is dropped with the data module
  // A response can no longer come over a new connection: end what waits for one, so the
  // next connect's login goes out.
  std::lock_guard<std::recursive_mutex> g(FTcpLock);
  FailWaiting(ERR_CONNECTION_LOST, "连接已断开");
}

void TMainDm::FailWaiting(int32_t EType, const std::string& Text) {
  std::map<uint32_t, std::unique_ptr<TRequest>> waiting;
  waiting.swap(WaitMap);
  FWaitCount = 0;
  for (auto& [seq, r] : waiting) {
    Log("请求失败 cmd=%d seq=%u: %s\\n", r->Cmd, seq, Text.c_str());
    FailRequest(*r, EType, Text);
  }
}

void TMainDm::DropConnection(uint32_t Generation) {
  // Both threads can fail on one broken connection, and the send thread reconnects as
  // soon as it sees Connected false: without the lock and the generation a late drop
  // would close the new connection, and its login with it.
  std::lock_guard<std::recursive_mutex> tcp(FTcpLock);
  std::lock_guard<std::mutex> g(FConnectLock);
  if (Generation != FConnGeneration) return;
  Connected = false;
  try {
    CltTcp.Disconnect();
  } catch (...) {
  }
  try {
    CltTcpDisconnected();
  } catch (...) {
  }
}

void TMainDm::SendThreadRun() {
  uint64_t LastSend = 0;
  while (!FStopping) {
    uint32_t generation = FConnGeneration;
    try {
      uint64_t Now = GetTickCount64();
      if (Connected) {
        bool queued;
        {
          std::lock_guard<std::mutex> g(FQueueLock);
          queued = !RequestQueue.empty();
        }
        if (FWaitCount > 0 && Now - FWaitSince.load() > ResponseTimeout) {
          // The host keeps the connection but does not answer: start over with a new
          // connection and a new login.
          {
            std::lock_guard<std::recursive_mutex> g(FTcpLock);
            FailWaiting(ERR_RESPONSE_TIMEOUT, "响应超时");
          }
          Log("Response time-out: reconnect\\n");
          DropConnection(generation);
          WaitStop(50);
        } else if (queued && FWaitCount == 0) {
          LastSend = Now;
          DoRequest();
        } else if (LastSend + HeartbeatInterval < Now) {
          LastSend = Now;
          DoHeartbeat();
        } else {
          WaitStop(50);
        }
      } else {
        std::string ip = SysConfig ? SysConfig->FRoomIp : std::string();
        if (!ip.empty()) {
          CltTcp.Host = ip;
          CltTcp.Port = SysConfig->FRoomPort;
          CltTcp.ConnectTimeout = 3000;
          CltTcp.ReadTimeout = 15000;
          try {
            std::lock_guard<std::mutex> g(FConnectLock);
            ++FConnGeneration;
            CltTcp.Connect();
            Connected = true;
            Log("Connect to: %s OK", ip.c_str());
          } catch (const std::exception&) {
            Log("Connect to: %s FAILED", ip.c_str());
          }
        }
        WaitStop(50);
      }
    } catch (const std::exception& e) {
      if (FStopping) break;
      Log("Send error: %s\\n", OneLine(e.what()).c_str());
      DropConnection(generation);
      WaitStop(200);
    }
  }
}

void TMainDm::RecvThreadRun() {
  while (!FStopping) {
    uint32_t generation = FConnGeneration;
    try {
      if (Connected)
        DoRecv();
      else
        WaitStop(100);
    } catch (const std::exception& e) {
      if (FStopping) break;
      Log("Recv error: %s\\n", OneLine(e.what()).c_str());
      DropConnection(generation);
      WaitStop(200);
    }
  }
  Log("Recv Exit\\n");
}

void TMainDm::DoRequest() {
  std::lock_guard<std::recursive_mutex> g(FTcpLock);
  // Read before the write: the response, and the clock of a test, may follow at once.
  uint64_t sentAt = GetTickCount64();
  TRequest* R;
  {
    std::lock_guard<std::mutex> q(FQueueLock);
    if (RequestQueue.empty()) return;
    R = RequestQueue.front().get();
  }
  // The files are checked before anything is written, so a missing one never leaves half
  // a frame on the wire.
  int64_t total = 0;
  std::string bad;
  if (R->Files)
    for (const std::string& f : *R->Files) {
      int64_t size = GetFileSize64(f);
      std::error_code ec;
      if (size < 0 || !std::filesystem::is_regular_file(f, ec)) {
        bad = "文件不存在：" + f;
        break;
      }
      total += size;
    }
  if (bad.empty() && total > kMaxFileLength) bad = "文件太大";
  if (!bad.empty()) {
    std::unique_ptr<TRequest> dropped;
    {
      std::lock_guard<std::mutex> q(FQueueLock);
      dropped = std::move(RequestQueue.front());
      RequestQueue.pop_front();
    }
    Log("DoRequest cmd=%d: %s\\n", dropped->Cmd, bad.c_str());
    FailRequest(*dropped, ERR_REQUEST_FILE, bad);
    return;
  }
  TBytes body = R->Req ? R->Req->Encode() : TBytes();
  // Head and body in one write: one segment on the wire for the usual small request.
  TIdBytes frame;
  frame.reserve(16 + body.size());
  PutInt32(frame, R->Cmd);
  PutInt32(frame, int32_t(Ack));
  PutInt32(frame, int32_t(body.size()));
  PutInt32(frame, int32_t(total));
  frame.insert(frame.end(), body.begin(), body.end());
  CltTcp.IOHandler->Write(frame);
  if (R->Files)
    for (const std::string& f : *R->Files) CltTcp.IOHandler->WriteFile(f);
  std::unique_ptr<TRequest> sent;
  {
    std::lock_guard<std::mutex> q(FQueueLock);
    sent = std::move(RequestQueue.front());
    RequestQueue.pop_front();
  }
  int32_t cmd = sent->Cmd;
  FWaitSince = sentAt;
  WaitMap[Ack] = std::move(sent);
  FWaitCount = WaitMap.size();
  ++Ack;
  Log("DoRequest cmd=%d\\n", cmd);
}

void TMainDm::DoHeartbeat() {
  std::lock_guard<std::recursive_mutex> g(FTcpLock);
  TIdBytes frame;
  PutInt32(frame, CMD_HEARTBEAT);
  PutInt32(frame, int32_t(Ack));
  PutInt32(frame, 0);
  PutInt32(frame, 0);
  ++Ack;
  CltTcp.IOHandler->Write(frame);
}

bool TMainDm::ReadLengths(int32_t& B, int32_t& F) {
  B = CltTcp.IOHandler->ReadInt32();
  F = CltTcp.IOHandler->ReadInt32();
  return ValidLengths(B, F);
}

std::unique_ptr<TStream> TMainDm::ReadFileData(int32_t F) {
  if (F <= 0) return nullptr;
  std::unique_ptr<TStream> s;
  if (F >= kFileOnDiskLength)
    s = std::make_unique<TTempFileStream>(FTempDir + NewUniqueName("", ""));
  else
    s = std::make_unique<TMemoryStream>();
  CltTcp.IOHandler->ReadStream(s.get(), F);
  s->SetPosition(0);
  return s;
}

void TMainDm::DoRecv() {
  TIdIOHandlerSocket* io = CltTcp.IOHandler;
  if (io->InputBufferIsEmpty() && !io->CheckForDataOnSource(5) && io->InputBufferIsEmpty()) return;
  std::lock_guard<std::recursive_mutex> g(FTcpLock);
  int32_t C = io->ReadInt32();
  int32_t S = io->ReadInt32();
  auto lengthError = [this] {
    Log("Recv Len Error\\n");
    DropConnection(FConnGeneration);
  };
  if (C == CMD_HEARTBEAT) {
    // The host's answer is five integers and nothing after them, whatever the last
    // three hold: reading them as lengths would swallow the next frame's first bytes.
    io->ReadInt32();
    io->ReadInt32();
    io->ReadInt32();
    return;
  }
  if (C % 2 == 1) {
    int32_t B, F;
    if (!ReadLengths(B, F)) return lengthError();
    TIdBytes body;
    if (B > 0) io->ReadBytes(body, B, false);
    std::unique_ptr<TStream> files = ReadFileData(F);
    std::unique_ptr<TTeamMsg> resMsg;
    std::unique_ptr<TStringList> resFiles;
    try {
      DispatchCommand(C, body, files.get(), resMsg, resFiles);
    } catch (...) {
      return;  // no handler, a malformed body or a failing handler: no answer
    }
    files.reset();
    if (!resMsg && !resFiles) return;
    Log("进入了不该到达的代码\\n");
    TBytes resBody = resMsg ? resMsg->Encode() : TBytes();
    int64_t total = 0;
    if (resFiles)
      for (const std::string& f : *resFiles) total += std::max<int64_t>(GetFileSize64(f), 0);
    TIdBytes frame;
    PutInt32(frame, C + 1);
    PutInt32(frame, S);
    PutInt32(frame, STATUS_OK);
    PutInt32(frame, int32_t(resBody.size()));
    PutInt32(frame, int32_t(total));
    frame.insert(frame.end(), resBody.begin(), resBody.end());
    io->Write(frame);
    if (resFiles)
      for (const std::string& f : *resFiles) io->WriteFile(f);
    return;
  }
  int32_t T = io->ReadInt32();
  int32_t B, F;
  bool valid = ReadLengths(B, F);
  Log("Recv %d %d %d %d %d\\n", C, S, T, B, F);
  if (!valid) return lengthError();
  TIdBytes body;
  if (B > 0) io->ReadBytes(body, B, false);
  std::unique_ptr<TStream> files = ReadFileData(F);
  auto it = WaitMap.find(uint32_t(S));
  if (it == WaitMap.end()) {
    Log("Unknow Res\\n");
    return;
  }
  std::unique_ptr<TRequest> R = std::move(it->second);
  WaitMap.erase(it);
  FWaitCount = WaitMap.size();
  try {
    if (T == STATUS_ERROR) {
      TSTCException error;
      error.Decode(body);
      if (R->Callback) R->Callback(R->Req.get(), &error, nullptr, nullptr);
    } else {
      std::unique_ptr<TTeamMsg> res = R->ParseRes(body);
      if (R->Callback) R->Callback(R->Req.get(), nullptr, res.get(), files.get());
    }
  } catch (...) {
    Log("返回执行错误\\n");
  }
}

void TMainDm::DispatchCommand(int32_t Cmd, std::span<const uint8_t> Body, TStream* Files,
                              std::unique_ptr<TTeamMsg>& ResMsg, std::unique_ptr<TStringList>& ResFiles) {
  if (Cmd == CMD_HEARTBEAT) return;
  auto it = FEventMap.find(uint32_t(Cmd));
  if (it == FEventMap.end()) {
    Log("未知的指令 %d\\n", Cmd);
    throw TWyxException(ERR_UNKNOWN_COMMAND, "未知的指令\\n");
  }
  std::unique_ptr<TTeamMsg> msg = it->second.MsgClass ? it->second.MsgClass() : std::make_unique<TTeamMsg>();
  msg->Decode(Body);
  Log("指令: %d\\n", Cmd);
  it->second.Callback(msg.get(), Files, ResMsg, ResFiles);
}
