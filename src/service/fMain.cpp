// The service class: wiring of the components and the run loop. The run loop
// runs on the service thread; it alone writes the service fields, before the
// server and the timer start and after they have stopped.
#include "service/fMain.h"

#include <stdexcept>

#include "platform/ProfileFile.h"
#include "service/Paths.h"

namespace moxf {

TMoxalFServer::TMoxalFServer() {
  Server.OnConnect = [this](const auto& AContext) { ServerConnect(AContext); };
  Server.OnExecute = [this](const auto& AContext) { ServerExecute(AContext); };
  Server.OnDisconnect = [this](const auto& AContext) { ServerDisconnect(AContext); };
  Server.OnException = [this](const auto& AContext, const std::string& AMessage) {
    ServerException(AContext, AMessage);
  };
  Server.OnListenException = [this](const std::string& AMessage) {
    ServerListenException(AMessage);
  };
  Timer.OnTimer = [this] { TimerTimer(); };
}

TMoxalFServer::~TMoxalFServer() {
  // Threads that use the log and the registry end before those fields go.
  FStopping.store(true);
  Timer.Shutdown();
  Server.Deactivate();
}

std::string TMoxalFServer::HomeDir(const std::string& AUserName) const {
  return NormalizeDir(FUsersDir + AUserName);
}

namespace {

const char* StateText(bool APaused) { return APaused ? "STATUS=Paused" : "STATUS=Running"; }

}  // namespace

void TMoxalFServer::ServiceExecute(TServiceControl& AControl) {
  // Start.
  FStopping.store(false);
  FAppDir = FAppDirOverride.empty() ? GetAppDir() : NormalizeDir(FAppDirOverride);
  if (FAppDir.empty()) throw std::runtime_error("Cannot find the program directory");
  bool debugLog;
  int port;
  {
    TProfileFile ini(FAppDir + "FServer.ini", *FFs);
    FRecvDir = NormalizeDir(ini.ReadString("Setup", "ReceiveFiles", "Recv/"));
    FUsersDir = NormalizeDir(ini.ReadString("Setup", "UsersDir", "MoxUsers/"));
    debugLog = ini.ReadInteger("Setup", "DebugLog", 0) != 0;
    FAccessPassword = ini.ReadString("Setup", "Password", "");
    port = ini.ReadInteger("Setup", "Port", 2066);
  }
  if (port < 1 || port > 65535)
    throw std::runtime_error("Invalid Port " + std::to_string(port) + " in FServer.ini");
  PrepareDir(FRecvDir, FAppDir, *FFs);
  PrepareDir(FUsersDir, FAppDir, *FFs);
  ForceFileDir(FAppDir + "log/FServer.log", *FFs);
  FLog = std::make_unique<TMessLog>(FAppDir + "log/FServer.log", true, true, false, false, *FFs,
                                    FNow);
  FLog->SetMaxLines(1);
  FLog->SetDebugEnabled(debugLog);
  FClients = std::make_unique<TClientList>();
  Server.DefaultPort = port;
  Server.Activate();
  Timer.SetInterval(FTimerInterval);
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
  Server.Deactivate();  // every connection thread has run its disconnect handler
  DisconnectAll();
  FClients.reset();
  FLog->Close();        // "End Log"; a failure reaches the caller
  FLog.reset();
}

}  // namespace moxf
