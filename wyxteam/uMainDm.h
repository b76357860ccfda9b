// The link to the classroom host: one TCP connection to SysConfig's RoomIp:RoomPort
// carrying the group protocol's frames, and the log "TeamDm.log".
//
// Frames are 32-bit big-endian integers, a protobuf body of B bytes and F bytes of file
// data. A request (odd command) is command, sequence, B, F; a response is command,
// sequence, status, B, F. The client logs in after every connect, sends queued requests
// one at a time and matches their responses by sequence number, sends a heartbeat after
// 10 s without a sent frame, and hands the host's pushed commands to registered handlers.
//
// Threads: the UI thread creates and destroys the data module; the send thread connects,
// runs the connected event (which queues the login) and writes requests and heartbeats;
// the receive thread reads frames and runs the handlers and response callbacks.
// Locks: FTcpLock is held while one whole frame is written or read and handled, so
// handlers and callbacks run under it and must not wait for the send thread; it also
// guards WaitMap, FEventMap and Ack. FQueueLock guards RequestQueue. FConnectLock is held
// by a connect and by a drop (taken after FTcpLock), so a drop never closes a connection
// made while it ran.
//
// The two pushed commands of the host, the group list and the screen status, become
// commands for the projection program Zenfa (uMainDmScreen.cpp): window messages to its
// main window "FMTZenfaForm"/"ZenfaForm", each sent with a 300 ms time-out. FZenfaLock
// guards Swap, FCds, FServerOn, FPullUrls and FZenfaWnd: one run of that control at a
// time, whether on the receive thread (under FTcpLock) or on the retry thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/ZenfaInterface.h"
#include "indy/IdStream.h"
#include "indy/IdTCPClient.h"
#include "win32/windows.h"
#include "wyxteam/uTeamProto.h"

// Valid lengths of a frame's body and file data; file data from this size on goes to a
// temp file rather than memory.
inline constexpr int32_t kMaxBodyLength = 1048576;
inline constexpr int32_t kMaxFileLength = 104857600;
inline constexpr int32_t kFileOnDiskLength = 10485760;

// Errors given to a request's callback when no response can come (EType of the
// TSTCException; Cmd is the request's command).
inline constexpr int32_t ERR_CONNECTION_LOST = 90001;   // the link dropped after the request went out
inline constexpr int32_t ERR_RESPONSE_TIMEOUT = 90002;  // no response within ResponseTimeout
inline constexpr int32_t ERR_REQUEST_FILE = 90003;      // a file of the request cannot be read

// How long a written request waits for its response before the link is given up.
inline constexpr uint64_t ResponseTimeout = 15000;
// How long a login waits for the UI thread to read the screen size.
inline constexpr unsigned LoginScreenWait = 5000;
// Silence on the sending side after which a heartbeat goes out.
inline constexpr uint64_t HeartbeatInterval = 10000;

using TStringList = std::vector<std::string>;

// Size of Swap: the largest text a WM_COPYDATA message to Zenfa carries, in bytes.
inline constexpr size_t kSwapSize = 1048576;
// How long each message to Zenfa may take.
inline constexpr UINT ZenfaSendTimeout = 300;
// Looks for Zenfa's window while a screen status waits for it, 500 ms apart (30 s).
inline constexpr int ZenfaRetryLooks = 60;
inline constexpr unsigned ZenfaRetryInterval = 500;
// Delay of the check whether Zenfa's RTSP server came up.
inline constexpr unsigned ZenfaLiveCheckDelay = 3000;

// Screen modes of TTeamScreenStatusPb::Mode.
inline constexpr int32_t SM_STOP = 1;
inline constexpr int32_t SM_STOP2 = 2;
inline constexpr int32_t SM_SYNC = 3;     // one group (or the main screen) is shown on the others
inline constexpr int32_t SM_PUBLISH = 4;  // the groups in Ids serve their screen

// Called on the receive thread with the request, the error (or null), the response (or
// null) and the response's file data (or null). None of them may be kept.
using TSendCallback = std::function<void(TTeamMsg* Req, TSTCException* Error, TTeamMsg* Res, TStream* Files)>;
// Called on the receive thread with the decoded command, its file data (or null) and two
// places for a result message and result files (left empty: the host gets no answer).
using TRecvCallback = std::function<void(TTeamMsg* Msg, TStream* Files, std::unique_ptr<TTeamMsg>& ResMsg,
                                         std::unique_ptr<TStringList>& ResFiles)>;

// One outgoing request; owns its body and file list.
class TRequest {
 public:
  TRequest(int32_t ACmd, std::unique_ptr<TTeamMsg> AReq, std::unique_ptr<TStringList> AFiles, TTeamMsgClass AResClass,
           TSendCallback ACallback);
  // A new ResClass message decoded from Buf; raises EProtoBufError on a malformed body.
  std::unique_ptr<TTeamMsg> ParseRes(std::span<const uint8_t> Buf) const;

  int32_t Cmd;
  std::unique_ptr<TTeamMsg> Req;
  std::unique_ptr<TStringList> Files;  // paths whose contents follow the body, or null
  TTeamMsgClass ResClass;
  TSendCallback Callback;
};

// The handler of one incoming command.
struct TProtoEvent {
  TTeamMsgClass MsgClass;
  TRecvCallback Callback;
};

class TMainDm {
 public:
  // Loads SysConfig from "Sys.bin" in the data folder, or asks for it in the dialog and
  // saves it there (a cancelled dialog leaves the data module without link and SysConfig
  // as it was). Then cleans the temp folder "WyxTeam" and, one second later, starts the
  // send and receive threads. UI thread; raises when "Sys.bin" cannot be read or saved.
  TMainDm();
  // Stops both threads, closes the connection and drops what is still queued or awaited.
  ~TMainDm();
  TMainDm(const TMainDm&) = delete;
  TMainDm& operator=(const TMainDm&) = delete;

  // Queues the login: the group number and the screen size (at most 1920 x 1080), read
  // afresh for each login. Send thread (the connected event) or UI thread.
  void Login();
  // Queues a request for the screen status (nothing calls it yet).
  void GetTeamScreenStatus();
  // Queues a request; any thread.
  void Enqueue(std::unique_ptr<TRequest> R);
  // Adds the handler of an incoming command; any thread.
  void RegisterEvent(int32_t Cmd, TTeamMsgClass MsgClass, TRecvCallback Callback);

  // ---- control of Zenfa; any thread, one run at a time under FZenfaLock ----------------
  // Applies a screen status: stops Zenfa's push, then switches its RTSP server and its
  // pulling as the mode and Ids say. While Zenfa's window is missing the status waits in
  // one slot (a newer status replaces it) and is retried for 30 s on the retry thread.
  void SetScreenStatus(const TTeamScreenStatusPb& Status);
  // Turns Zenfa's RTSP server on (always sent) or off (only when last acknowledged on);
  // FServerOn follows a reply of 1. Switching on also schedules the 3 s live check.
  void SetZenfaServer(HWND Wnd, bool On);
  // Hands Zenfa the pull list when it differs from the one it last accepted (reply 1).
  void SetPullUrls(HWND Wnd, const std::string& Urls);
  // Tells Zenfa to stop pulling while a pull list is set.
  void StopPull(HWND Wnd);
  // Sends the captions: a JSON array of {"ip","name"}, capped at whole entries so that
  // the text fits Swap.
  void SetScreens(HWND Wnd, const std::vector<std::pair<std::string, std::string>>& Entries);

  std::atomic<bool> Connected{false};
  std::atomic<bool> Logined{false};

  // The temp folder of large file data, with a trailing separator.
  const std::string& TempDir() const { return FTempDir; }
  // Whether the link was set up (a configuration existed at creation).
  bool HasLink() const { return FLinkReady; }

 private:
  void SendThreadRun();
  void RecvThreadRun();
  void DoRequest();
  void DoHeartbeat();
  void DoRecv();
  void DispatchCommand(int32_t Cmd, std::span<const uint8_t> Body, TStream* Files, std::unique_ptr<TTeamMsg>& ResMsg,
                       std::unique_ptr<TStringList>& ResFiles);
  void CltTcpConnected();
  // The screen size as the form library reports it, truncated to whole pixels, read on
  // the UI thread (the send thread waits for it, or gives up when the data module goes).
  std::pair<int32_t, int32_t> LoginScreenSize();
  void CltTcpDisconnected();
  // Closes the connection of that generation after a failure of either thread; a newer
  // connection is left alone.
  void DropConnection(uint32_t Generation);
  // Ends every request awaiting its response with the error. Under FTcpLock.
  void FailWaiting(int32_t EType, const std::string& Text);
  // Reads B and F and checks them; false (connection closed) when one is out of range.
  bool ReadLengths(int32_t& B, int32_t& F);
  std::unique_ptr<TStream> ReadFileData(int32_t F);
  // Waits up to ms or until the data module is destroyed; true when it is.
  bool WaitStop(unsigned ms);

  // Registers the handlers of the group list and the screen status.
  void RegisterScreenHandlers();
  // Zenfa's window, or null. A new handle means a new Zenfa: what the old one was told
  // (FServerOn, FPullUrls) is forgotten. Under FZenfaLock.
  HWND FindZenfa();
  // WM_ZENFA_CMD; true when delivered, with the reply.
  bool SendZenfaCmd(HWND Wnd, WPARAM Code, LPARAM Arg, DWORD_PTR& Reply);
  // Text (at most kSwapSize bytes as UTF-16) through Swap and FCds as WM_COPYDATA.
  bool SendZenfaText(HWND Wnd, WPARAM Code, const std::string& Utf8Text, DWORD_PTR& Reply);
  // Puts a status into the slot of the retry thread (replacing one held there), or
  // empties the slot because a newer status is being applied. Under FZenfaLock.
  void HoldStatus(TBytes Bytes);
  void DropHeldStatus();
  // Asks Zenfa 3 s from now whether its RTSP server runs; the answer is only logged.
  void ScheduleLiveCheck();
  void CheckLive();
  // The 3 s check of the RTSP server and the retry of a held status, one thread each,
  // started when first needed and joined by the destructor.
  void LiveCheckThreadRun();
  void RetryThreadRun();
  void StopScreenThreads();

  TIdTCPClient CltTcp;
  uint32_t Ack = 0;  // the next sequence number; never reset
  std::deque<std::unique_ptr<TRequest>> RequestQueue;
  std::map<uint32_t, std::unique_ptr<TRequest>> WaitMap;
  std::map<uint32_t, TProtoEvent> FEventMap;
  std::recursive_mutex FTcpLock;
  std::mutex FQueueLock;
  std::mutex FConnectLock;
  // One more for each connect: tells a failure of the current connection from a late
  // one of an earlier connection.
  std::atomic<uint32_t> FConnGeneration{0};
  // Mirrors of WaitMap for the send thread's checks without FTcpLock.
  std::atomic<size_t> FWaitCount{0};
  std::atomic<uint64_t> FWaitSince{0};
  std::string FTempDir;
  bool FLinkReady = false;
  // Whether the data module was made on the UI thread, which then answers the screen
  // size of each login; without one no screen can be read and logins carry 0 x 0.
  bool FUiThread = false;

  std::atomic<bool> FStopping{false};
  std::mutex FStopMutex;
  std::condition_variable FStopSignal;
  std::thread FStarter, FSendThread, FRecvThread;

  // What Zenfa was last told, and the buffer of the text of the last WM_COPYDATA.
  std::recursive_mutex FZenfaLock;
  std::vector<uint8_t> Swap;
  COPYDATASTRUCT FCds{};
  bool FServerOn = false;  // Zenfa acknowledged the RTSP server on
  std::string FPullUrls;   // the pull list Zenfa accepted; empty: none set
  HWND FZenfaWnd = nullptr;  // the window FServerOn and FPullUrls belong to

  // The status held while Zenfa's window is missing; FPendingGen counts replacements.
  // Guarded by FRetryMutex (taken after FZenfaLock, never before).
  std::mutex FRetryMutex;
  std::condition_variable FRetrySignal;
  std::optional<TBytes> FPendingStatus;
  uint64_t FPendingGen = 0;
  std::thread FRetryThread;
  // Due times of the live checks, oldest first. Guarded by FCheckMutex.
  std::mutex FCheckMutex;
  std::condition_variable FCheckSignal;
  std::deque<std::chrono::steady_clock::time_point> FLiveChecks;
  std::thread FCheckThread;
};

extern std::unique_ptr<TMainDm> MainDm;

// Appends one line to "TeamDm.log" in the data folder "Lumora/Team": the local time as
// "mm-dd hh:nn:ss.zzz", a blank, the formatted text and CR LF; a new file starts with a
// UTF-8 byte-order mark. A text equal to the one before is not written but counted: the
// count goes out as its own line before the next other text, and at least once a minute
// while the repeats go on. A file reaching 2 MiB becomes "TeamDm.old.log" (replacing the
// one before) and a new one starts. Any thread; failures are swallowed.
void Log(const char* Format, ...) __attribute__((format(printf, 1, 2)));
// An error text for one log line: line breaks become blanks.
std::string OneLine(const char* text);
