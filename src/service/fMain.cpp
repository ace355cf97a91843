// The service class: wiring of the components and the run loop. The run loop
// runs on the service thread; it alone opens and closes what the class owns,
// before the server and the timer start and after they have stopped.
#include "service/fMain.h"

#include <cstdio>
#include <stdexcept>

#include "platform/ProfileFile.h"
#include "service/SettingsCheck.h"
#include "service/Paths.h"

namespace moxf {

TSettings ReadSettings(const std::string& AAppDir, TFileSystem& AFs) {
  TSettings s;
  s.AppDir = AAppDir;
  TProfileFile ini(AAppDir + "FServer.ini", AFs);
  s.RecvDir = NormalizeDir(ini.ReadString("Setup", "ReceiveFiles", "Recv/"));
  s.UsersDir = NormalizeDir(ini.ReadString("Setup", "UsersDir", "MoxUsers/"));
  s.DebugLog = ini.ReadInteger("Setup", "DebugLog", 0) != 0;
  s.AccessPassword = ini.ReadString("Setup", "Password", "");
  s.Port = ini.ReadInteger("Setup", "Port", 2066);
  if (s.Port < 1 || s.Port > 65535)
    throw std::runtime_error("Invalid Port " + std::to_string(s.Port) + " in FServer.ini");
  return s;
}

TMoxalFServer::TMoxalFServer(TEnvironment AEnv) : FEnv(std::move(AEnv)) {
  Server.OnConnect = [this](const auto& AContext) { ServerConnect(AContext); };
  Server.OnInput = [this](const auto& AContext, const char* AData, size_t ALen) {
    ServerExecute(AContext, AData, ALen);
  };
  Server.OnDisconnect = [this](const auto& AContext) { ServerDisconnect(AContext); };
  Server.OnException = [this](const auto& AContext, const std::string& AMessage) {
    ServerException(AContext, AMessage);
  };
  Server.OnListenException = [this](const std::string& AMessage) {
    ServerListenException(AMessage);
  };
  Server.OnReadFailure = [this](const auto& AContext, const std::string& AMessage) {
    ServerReadFailure(AContext, AMessage);
  };
  Server.OnWriteFailure = [this](const auto& AContext, const std::string& AOut, size_t ASent,
                                 const std::string&) { ServerWriteFailure(AContext, AOut, ASent); };
  Timer.OnTimer = [this] { TimerTimer(); };
  Timer.SetInterval(FEnv.TimerInterval);
}

TMoxalFServer::~TMoxalFServer() {
  // Threads that use the log, the store and the registry end before those go.
  FStopping.store(true);
  Timer.Shutdown();
  Server.Deactivate();
  if (FStore) FStore->Flush();
  if (FDisk) FDisk->Shutdown();
}

void TMoxalFServer::Open(const TSettings& ASettings) {
  FSettings = ASettings;
  TFileSystem& fs = *FEnv.Fs;
  PrepareDir(FSettings.RecvDir, FSettings.AppDir, fs);
  PrepareDir(FSettings.UsersDir, FSettings.AppDir, fs);
  ForceFileDir(FSettings.AppDir + "log/FServer.log", fs);
  FLog = std::make_unique<TMessLog>(FSettings.AppDir + "log/FServer.log", true, true, false, false,
                                    fs, FEnv.Now);
  FLog->SetMaxLines(1);
  FLog->SetDebugEnabled(FSettings.DebugLog);
  FClients = std::make_unique<TClientList>();
  if (FEnv.DiskThreads > 0) FDisk = std::make_unique<TDiskPool>(FEnv.DiskThreads);
  FStore = std::make_unique<TUploadStore>(fs, *FLog, FSettings.AppDir, FSettings.RecvDir,
                                          FDisk.get(), FEnv.CounterWriteMs);
  FSessionEnv.Fs = &fs;
  FSessionEnv.Now = FEnv.Now;
  FSessionEnv.Log = FLog.get();
  FSessionEnv.Store = FStore.get();
  FSessionEnv.Disk = FDisk.get();
  FSessionEnv.AppDir = FSettings.AppDir;
  FSessionEnv.UsersDir = FSettings.UsersDir;
  FSessionEnv.AccessPassword = FSettings.AccessPassword;
}

void TMoxalFServer::Close() {
  DisconnectAll();
  FClients.reset();
  FStore->Flush();  // every number handed out is in the settings file
  FStore.reset();
  if (FDisk) FDisk->Shutdown();
  FDisk.reset();
  FLog->Close();  // "End Log"; a failure reaches the caller
  FLog.reset();
}

namespace {

const char* StateText(bool APaused) { return APaused ? "STATUS=Paused" : "STATUS=Running"; }

}  // namespace

void TMoxalFServer::ServiceExecute(TServiceControl& AControl) {
  // Start.
  FStopping.store(false);
  std::string appDir = FEnv.AppDir.empty() ? GetAppDir() : NormalizeDir(FEnv.AppDir);
  if (appDir.empty()) throw std::runtime_error("Cannot find the program directory");
  // Settings the administrator did not mean stop the start; what reads as a
  // default is told, but never in the message log.
  TSettingsReport report = CheckSettings(appDir, *FEnv.Fs);
  for (const auto& w : report.Warnings) {
    std::fprintf(stderr, "warning: %s\n", w.c_str());
    WriteEventLog(kServiceName, w, false);
  }
  if (!report.Errors.empty()) throw std::runtime_error(report.Errors.front());
  Open(ReadSettings(appDir, *FEnv.Fs));
  Server.DefaultPort = FSettings.Port;
  Server.Disk = FDisk.get();
  Server.Activate();
  Timer.SetInterval(FEnv.TimerInterval);
  Timer.SetEnabled(true);
  NotifyServiceManager("READY=1\nSTATUS=Running");

  // Wait: a request is acted on as soon as it is queued, at the latest
  // after 100 ms. A paused service waits here while clients are still served.
  bool paused = false;
  while (!AControl.Terminated()) {
    unsigned code;
    if (!AControl.Take(code, paused ? 1000 : 100)) continue;
    switch (code) {
      case kControlStop:
      case kControlShutdown:
        NotifyServiceManager("STOPPING=1");
        AControl.SetTerminated();
        break;
      case kControlPause:
        paused = true;
        NotifyServiceManager(StateText(paused));
        break;
      case kControlContinue:
        paused = false;
        NotifyServiceManager(StateText(paused));
        break;
      case kControlInterrogate:
        NotifyServiceManager(StateText(paused));
        break;
      default:
        break;
    }
  }

  // Shutdown, in this order.
  FStopping.store(true);
  Timer.Shutdown();     // no new sweep; a running one ends first
  Server.Deactivate();  // every connection's disconnect handler has run
  Close();
}

}  // namespace moxf
