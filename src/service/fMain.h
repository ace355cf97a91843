// The service class: components, service fields and every handler of the
// server. Service fields are written only by the service thread while the
// TCP server and the timer are stopped; the handlers only read them.
// Per-connection state lives in TClientInfo and is touched by that
// connection's thread. Locks: FClients.Lock, then the log's; never reversed.
// Methods are defined in the folder of their subsystem.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "log/MessLog.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "platform/ServiceHost.h"
#include "platform/TcpServer.h"
#include "platform/Timer.h"
#include "protocol/ClientInfo.h"

namespace moxf {

constexpr const char* kServiceName = "MoxalFServer";
constexpr const char* kDisplayName = "File Server for Moxal";
constexpr int kIdleSeconds = 300;
constexpr int kPollWaitMs = 45;

class TMoxalFServer {
 public:
  TMoxalFServer();
  ~TMoxalFServer();
  TMoxalFServer(const TMoxalFServer&) = delete;
  TMoxalFServer& operator=(const TMoxalFServer&) = delete;

  TTcpServer Server;
  TTimer Timer;

  // The run loop. Returns after the shutdown; throws when a start step fails.
  void ServiceExecute(TServiceControl& AControl);

  // Connections (registry, idle sweep, shutdown sweep).
  void ServerConnect(const std::shared_ptr<TConnContext>& AContext);
  void ServerExecute(const std::shared_ptr<TConnContext>& AContext);
  void ServerDisconnect(const std::shared_ptr<TConnContext>& AContext);
  void ServerException(const std::shared_ptr<TConnContext>& AContext, const std::string& AMessage);
  void ServerListenException(const std::string& AMessage);
  void ServerStatus(const std::string& AStatusText);
  void TimerTimer();
  void DisconnectAll();
  void FreeClient(PClientInfo AClient);
  bool IsClientConnected(PClientInfo AClient);

  // Frames out.
  void SendMsg(TConnContext& AContext, char ACmd, int16_t ALen, const void* AData);
  void SendStr(TConnContext& AContext, const std::string& AText);

  // Login and time stamp.
  bool CheckLogin(const uint8_t* APayload, int ALen, TClientInfo& AClient);
  std::string TimeZoneStamp(const std::string& APeerIP, const std::string& AUserName);

  // Receiving files.
  std::string HandleUploadRequest(TClientInfo& AClient, const uint8_t* APayload, int ALen);
  std::string HandleUploadBlock(TClientInfo& AClient, const uint8_t* APayload, int ALen);
  int NextFileSequence();
  void StartRecFile(TClientInfo& AClient);
  int WriteRecBlock(TClientInfo& AClient, uint8_t ASeq, const uint8_t* AData, int ACount);
  // AFinal receives the name the file got, "" when it was not renamed.
  bool RenameNoClash(const std::string& ASource, const std::string& ATarget,
                     std::string* AFinal = nullptr);

  // Delivering files.
  std::string HandleOutboxRequest(TClientInfo& AClient, const uint8_t* APayload, int ALen);
  std::string HandleDataAck(TClientInfo& AClient, const uint8_t* APayload, int ALen);
  std::string HandleFileConfirm(TClientInfo& AClient, const uint8_t* APayload, int ALen);
  bool BuildSendList(TClientInfo& AClient);
  bool SendNextFile(TClientInfo& AClient);
  void StartSendFile(TClientInfo& AClient);
  void SendBlocks(TClientInfo& AClient);
  static int32_t SeqDiff(int32_t A, int32_t B);
  void DeleteSentFiles(TClientInfo& AClient);

  // The home directory of an account.
  std::string HomeDir(const std::string& AUserName) const;
  // "%15s: " with the record's peer address.
  static std::string PeerPrefix(const std::string& APeerIP);

  // Service fields.
  std::unique_ptr<TClientList> FClients;
  std::string FAppDir;
  std::unique_ptr<TMessLog> FLog;
  std::string FRecvDir;
  std::string FUsersDir;
  std::string FAccessPassword;

  // Seams for tests; set before ServiceExecute or before calling handlers.
  TFileSystem* FFs = &DefaultFileSystem();
  TNowFn FNow = NowLocal;
  std::string FAppDirOverride;     // empty: the program's own directory
  int FTimerInterval = 30000;
  int FPollWaitMs = kPollWaitMs;

 private:
  void CloseTransferFile(TClientInfo& AClient);
  // Guards the read-and-advance of FileSequence across connections.
  std::mutex FSequenceLock;
  std::atomic<bool> FStopping{false};
};

}  // namespace moxf
