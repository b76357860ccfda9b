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
// guards WaitMap, FEventMap and Ack. FQueueLock guards RequestQueue.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "indy/IdStream.h"
#include "indy/IdTCPClient.h"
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
// Silence on the sending side after which a heartbeat goes out.
inline constexpr uint64_t HeartbeatInterval = 10000;

using TStringList = std::vector<std::string>;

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

  // Queues the login: the group number and the screen size (at most 1920 x 1080).
  void Login();
  // Queues a request for the screen status (nothing calls it yet).
  void GetTeamScreenStatus();
  // Queues a request; any thread.
  void Enqueue(std::unique_ptr<TRequest> R);
  // Adds the handler of an incoming command; any thread.
  void RegisterEvent(int32_t Cmd, TTeamMsgClass MsgClass, TRecvCallback Callback);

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
  void CltTcpDisconnected();
  // Closes the connection after a failure of either thread.
  void DropConnection();
  // Ends every request awaiting its response with the error. Under FTcpLock.
  void FailWaiting(int32_t EType, const std::string& Text);
  // Reads B and F and checks them; false (connection closed) when one is out of range.
  bool ReadLengths(int32_t& B, int32_t& F);
  std::unique_ptr<TStream> ReadFileData(int32_t F);
  void SkipBytes(int64_t Count);
  // Waits up to ms or until the data module is destroyed; true when it is.
  bool WaitStop(unsigned ms);

  TIdTCPClient CltTcp;
  uint32_t Ack = 0;  // the next sequence number; never reset
  std::deque<std::unique_ptr<TRequest>> RequestQueue;
  std::map<uint32_t, std::unique_ptr<TRequest>> WaitMap;
  std::map<uint32_t, TProtoEvent> FEventMap;
  std::recursive_mutex FTcpLock;
  std::mutex FQueueLock;
  // Mirrors of WaitMap for the send thread's checks without FTcpLock.
  std::atomic<size_t> FWaitCount{0};
  std::atomic<uint64_t> FWaitSince{0};
  std::string FTempDir;
  bool FLinkReady = false;
  int32_t FScreenW = 0, FScreenH = 0;  // the login's screen size

  std::atomic<bool> FStopping{false};
  std::mutex FStopMutex;
  std::condition_variable FStopSignal;
  std::thread FStarter, FSendThread, FRecvThread;
};

extern std::unique_ptr<TMainDm> MainDm;

// Appends one line to "TeamDm.log" in the data folder "Lumora/Team": the local time as
// "mm-dd hh:nn:ss.zzz", a blank, the formatted text and CR LF; a new file starts with a
// UTF-8 byte-order mark. Any thread; failures are swallowed.
void Log(const char* Format, ...) __attribute__((format(printf, 1, 2)));
