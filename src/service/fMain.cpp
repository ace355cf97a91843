// The service class: wiring of the components and the run loop. The run loop
// runs on the service thread; it alone opens and closes what the class owns,
// before the server and the timer start and after they have stopped.
#include "service/fMain.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <stdexcept>

#include "fleet/StatusPage.h"
#include "platform/HostName.h"
#include "platform/PathRules.h"
#include "platform/ProfileFile.h"
#include "service/Paths.h"
#include "service/Reload.h"
#include "service/SettingsCheck.h"

namespace moxf {

std::shared_ptr<TPasswordBook> LoadPasswordBook(const TSettings& ASettings, TFileSystem& AFs) {
  if (ASettings.PasswordFile.empty()) return nullptr;
  std::string error;
  auto book = TPasswordBook::Load(ASettings.PasswordFile, AFs, error);
  if (!book) throw std::runtime_error(error);
  book->RequireEntries = ASettings.RequireAccountPasswords;
  return book;
}

size_t DefaultMaxConnections(long long ADescriptorLimit) {
  const long long reserve = std::max<long long>(64, ADescriptorLimit / 16);
  return static_cast<size_t>(
      std::max<long long>(1, (ADescriptorLimit - reserve) / kDescriptorsPerConnection));
}

TMoxalFServer::TMoxalFServer(TEnvironment AEnv)
    : FEnv(std::move(AEnv)),
      FLimits(FEnv.Tick,
              [this](const std::string& AText, bool AError) { SystemLog(AText, AError); }) {
  if (!FEnv.SystemLog)
    FSystemLog = std::make_unique<TSystemLog>(TSystemLog::EventLogSink(kServiceName),
                                              TSystemLog::kCapacity, FEnv.Tick);
  // The listener serves only between Open and Close, while FConnections is there.
  Server.OnConnect = [this](const auto& AContext) { FConnections->ServerConnect(AContext); };
  Server.OnInput = [this](const auto& AContext, const char* AData, size_t ALen) {
    FConnections->ServerExecute(AContext, AData, ALen);
  };
  Server.OnSent = [this](const auto& AContext) { FConnections->ServerSent(AContext); };
  Server.OnDisconnect = [this](const auto& AContext) { FConnections->ServerDisconnect(AContext); };
  Server.OnException = [this](const auto& AContext, const std::string& AMessage) {
    FConnections->ServerException(AContext, AMessage);
  };
  Server.OnListenException = [this](const std::string& AMessage) {
    FConnections->ServerListenException(AMessage);
  };
  Server.OnReadFailure = [this](const auto& AContext, const std::string& AMessage) {
    FConnections->ServerReadFailure(AContext, AMessage);
  };
  Server.OnWriteFailure = [this](const auto& AContext, const std::string& AOut, size_t ASent,
                                 const std::string&) {
    FConnections->ServerWriteFailure(AContext, AOut, ASent);
  };
  Server.OnRefused = [this](const std::string& APeer, int APort, TTcpServer::TRefusal AReason) {
    FConnections->ServerRefused(APeer, APort, AReason);
  };
  Server.IsPenalised = [this](const std::string& APeer) {
    const auto live = FSessionEnv.Live.Get();
    return live->Penalties && live->Penalties->Penalised(APeer);
  };
  Server.ProxyRoleOf = [this](const std::string& APeer) {
    const auto balancers = FBalancers.Get();
    if (balancers->empty()) return TTcpServer::TProxyRole::Off;
    TNetwork peer;
    if (ParseNetwork(APeer, peer))
      for (const TNetwork& net : *balancers)
        if (InNetwork(peer, net)) return TTcpServer::TProxyRole::Balancer;
    return TTcpServer::TProxyRole::Direct;
  };
  Server.OnProxyRejected = [this](const std::string& APeer, int APort,
                                  TTcpServer::TProxyRejection AReason, const std::string& AWhy) {
    FConnections->ServerProxyRejected(APeer, APort, AReason, AWhy);
  };
  Timer.OnTimer = [this] { TimerTimer(); };
  MetricsTimer.OnTimer = [this] { WriteMetrics(); };
  Timer.SetInterval(FEnv.TimerInterval);
}

TMoxalFServer::~TMoxalFServer() {
  // Threads that use the log, the store and the registry end before those go.
  FStopping.store(true);
  CloseStatusPage();
  Timer.Shutdown();
  MetricsTimer.Shutdown();
  Server.Deactivate();
  if (FStore) FStore->Flush();
  if (FChecks) {
    FChecks->Stop();
    FChecks->Shutdown();
  }
  if (FDisk) FDisk->Shutdown();
  // Sessions still registered end before the store, the logs and the
  // counters they report to.
  FConnections.reset();
  FClients.reset();
  FSessionEnv.Events.Accounts = nullptr;
  FFleet.reset();  // what it was told is written
  // The hooks log to the transfer log, which goes before the session env.
  FSessionEnv.Live.Set(nullptr);
  FRetiredHooks.clear();
}

void TMoxalFServer::Open(const TSettings& ASettings) {
  TSettings settings = ASettings;
  TFileSystem& fs = *FEnv.Fs;
  PrepareDir(settings.RecvDir, settings.AppDir, fs);
  PrepareDir(settings.UsersDir, settings.AppDir, fs);
  // Made by the first delivery that needs it.
  if (!IsAbsolutePath(settings.LockDir)) settings.LockDir = settings.AppDir + settings.LockDir;
  FSettings.Set(std::make_shared<const TSettings>(settings));
  const std::string logDir = settings.LogDir;
  ForceFileDir(logDir + "FServer.log", fs);
  FLog = std::make_unique<TMessLog>(logDir + "FServer.log", true, true, false, false,
                                    fs, FEnv.Now);
  FLog->SetMaxLines(1);
  FLog->SetDebugEnabled(settings.DebugLog);
  FLog->SetFailureReport([this](const std::string& AText) { SystemLog(AText, true); }, FEnv.Tick);
  FClients = std::make_unique<TRegistry>(*FLog, FEnv.Tick);
  if (FEnv.DiskThreads > 0) FDisk = std::make_unique<TDiskPool>(FEnv.DiskThreads);
  FStore = std::make_unique<TUploadStore>(fs, *FLog, settings.SettingsFile, settings.RecvDir,
                                          FDisk.get(), FEnv.CounterWriteMs);
  FSessionEnv.Fs = &fs;
  FSessionEnv.Now = FEnv.Now;
  FSessionEnv.Log = FLog.get();
  FSessionEnv.Store = FStore.get();
  FSessionEnv.Disk = FDisk.get();
  FSessionEnv.AppDir = DirOf(settings.SettingsFile);  // "TimeZone.ini" lies beside it
  FSessionEnv.UsersDir = settings.UsersDir;
  FSessionEnv.LockDir = settings.LockDir;
  FPasswords.Replace(LoadPasswordBook(settings, fs));
  FSessionEnv.Passwords = &FPasswords;
  // Made whether or not the start has a password file: a reload may add one,
  // and its checks must never crowd out the disk work. Each lane gets one
  // thread a core but one, so that under a flood of guesses in one lane the
  // other lane and the event loops still find a core.
  if (FDisk) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    FChecks = std::make_unique<TLoginChecks>(TCheckBounds{},
                                             static_cast<int>(std::clamp(cores - 1, 1u, 4u)));
  }
  FSessionEnv.Checks = FChecks.get();
  FSessionEnv.Tick = FEnv.Tick;
  // A request that finds its outbox held waits up to 5 s for it.
  FSessionEnv.Holders = &FHolders;
  FSessionEnv.OutboxRetryMs = 250;
  FSessionEnv.OutboxRetries = 20;
  FSessionEnv.Events.SystemLog = [this](const std::string& AText) { SystemLog(AText, false); };
  FSessionEnv.Events.LimitHit = [this](TLimitHit AWhat) { FLimits.Hit(AWhat); };
  // The transfer log is always on; under systemd its lines reach the journal too.
  FTransfers = std::make_unique<TTransferLog>(logDir, fs, WallNow);
  if (FSystemLog && std::getenv("INVOCATION_ID")) FTransfers->SetSystemLog(FSystemLog.get());
  FTransfers->SetMaxFileBytes(static_cast<int64_t>(settings.TransferLogMaxMB) * 1024 * 1024);
  FTransfers->SetFailureReport([this](const std::string& AText) { SystemLog(AText, true); },
                               FEnv.Tick);
  // Made now: fail2ban refuses a jail whose file is missing.
  FTransfers->OpenNow();
  FSessionEnv.Events.Transfers = FTransfers.get();
  FSessionEnv.Events.Metrics = &FMetrics;
  FSessionEnv.Live.Set(MakeTunables(settings, nullptr));
  FPenaltyState = settings.AppDir + kPenaltyStateFile;
  LoadPenaltyState();
  TConnectionsEnv connections;
  connections.Registry = FClients.get();
  connections.Sessions = &FSessionEnv;
  connections.Log = FLog.get();
  connections.Transfers = FTransfers.get();
  connections.Metrics = &FMetrics;
  connections.Limits = &FLimits;
  connections.Tick = FEnv.Tick;
  connections.Deadlines = [this] {
    const auto inForce = FSettings.Get();
    return TConnDeadlines{inForce->LoginTimeoutMs, inForce->DeliveryTimeoutSeconds};
  };
  FConnections = std::make_unique<TConnections>(std::move(connections));
  OpenFleet(settings);
}

void TMoxalFServer::OpenFleet(const TSettings& ASettings) {
  TFleetRecordOptions options;
  options.Dir = ASettings.AppDir;
  options.Instance = FFleetInstance = FleetInstanceName(HostName(), ASettings.Port);
  options.UsersDir = ASettings.UsersDir;
  options.FlushMs = FEnv.FleetFlushMs;
  options.Failure = [this](const std::string& AText) { SystemLog(AText, true); };
  auto record = std::make_unique<TFleetRecord>(*FEnv.Fs, std::move(options));
  std::string why;
  if (record->Start(why)) {
    FFleet = std::move(record);
    FSessionEnv.Events.Accounts = FFleet.get();
  } else {
    // The exchange goes on without it; the status shows what the files had.
    SystemLog("Fleet record off - " + why, true);
  }
  if (ASettings.StatusPort <= 0) return;
#ifdef MOXF_STATUS_PAGE
  TStatusPageOptions page;
  std::string bad;
  if (!ParseListenAddresses(ASettings.StatusAddress, page.Addresses, bad))
    throw std::runtime_error("Invalid StatusAddress " + bad);
  if (page.Addresses.empty()) page.Addresses.push_back("127.0.0.1");
  page.Port = ASettings.StatusPort;
  std::vector<TNetwork> allowed;
  ParseNetworks(ASettings.StatusAllow.empty() ? "127.0.0.0/8 ::1" : ASettings.StatusAllow, allowed,
                bad);
  page.Allowed = [allowed](const std::string& APeer) {
    TNetwork peer;
    if (!ParseNetwork(APeer, peer)) return false;
    for (const TNetwork& net : allowed)
      if (InNetwork(peer, net)) return true;
    return false;
  };
  page.View = [this](const std::string& AOnly) { return FleetView(AOnly); };
  page.Metrics = [this] {
    if (FTransfers) FMetrics.TransferLogFailures.store(static_cast<int64_t>(FTransfers->Failures()));
    return MetricsText(FMetrics);
  };
  FStatusPage = std::make_unique<TStatusPage>(std::move(page));
  if (!FStatusPage->Start(why)) {
    FStatusPage.reset();
    throw std::runtime_error("Status page: " + why);
  }
  FLog->Add("Status page on port " + std::to_string(FStatusPage->Port()));
#else
  SystemLog("StatusPort is set, but this build has no status page", false);
#endif
}

void TMoxalFServer::CloseStatusPage() {
  if (FStatusPage) FStatusPage->Stop();
  FStatusPage.reset();
}

int TMoxalFServer::StatusPort() const { return FStatusPage ? FStatusPage->Port() : 0; }

TFleetView TMoxalFServer::FleetView(const std::string& AOnly) {
  const auto settings = FSettings.Get();
  TFleetState state = FFleet ? FFleet->Copy() : TFleetState();
  std::vector<std::string> instances, problems;
  if (FFleet) instances.push_back(FFleetInstance);
  LoadFleet(*FEnv.Fs, settings->AppDir, FFleet ? FFleetInstance : std::string(), state, instances,
            problems);
  const auto waiting = ScanOutboxes(*FEnv.Fs, settings->UsersDir, AOnly);
  const TWallTime now = FEnv.Wall();
  TFleetView view = MakeFleetView(std::move(state), waiting, now.UnixSec, now.OffsetSec);
  view.Instances = std::move(instances);
  view.Problems = std::move(problems);
  return view;
}

std::shared_ptr<const TSessionTunables> TMoxalFServer::MakeTunables(const TSettings& ASettings,
                                                                    const TReloadPlan* AChange) {
  const auto changed = [AChange](const TSettingField& AField) {
    return !AChange || AChange->HasChanged(AField);
  };
  const auto before = FSessionEnv.Live.Get();
  auto t = std::make_shared<TSessionTunables>(*before);
  t->AccessPassword = ASettings.AccessPassword;
  t->FailedLoginDelayMs = ASettings.FailedLoginDelayMs;
  t->MaxFailedLogins = ASettings.MaxFailedLogins;
  if (changed(&TSettings::SharedStorage)) {
    // Told among the start lines where the outbox rule is not a local
    // disk's, or the setting chose it (a local disk found by "auto" keeps
    // the log as it was); at a reload the system log hears it too.
    const TStorageDecision storage = StorageOfUsersDir(ASettings);
    t->SharedStorage = storage.Shared;
    if (storage.Shared || ASettings.SharedStorage != TSharedStorage::Auto) FLog->Add(storage.Text);
    if (AChange) SystemLog("Reload: " + storage.Text, false);
  }
  if (changed(&TSettings::UploadCommand) || changed(&TSettings::UploadCommandTimeout)) {
    // A run under way ends as it would have; new uploads go to the new hook.
    auto hook = ASettings.UploadCommand.empty()
                    ? nullptr
                    : std::make_shared<TUploadHook>(ASettings.UploadCommand,
                                                    ASettings.UploadCommandTimeout * 1000,
                                                    kHookQueue, FTransfers.get());
    if (t->Hook) FRetiredHooks.push_back(std::move(t->Hook));
    t->Hook = std::move(hook);
  }
  // The check has refused an exempt list that does not read. A balancer's
  // own address is exempt too: its health checks, and the connections whose
  // header named no client, keep that address, and a guess on one of them
  // must not shut every client out.
  std::vector<TNetwork> exempt, balancers;
  std::string bad;
  ParseNetworks(ASettings.PenaltyExempt, exempt, bad);
  ParseNetworks(ASettings.ProxyProtocol, balancers, bad);
  exempt.insert(exempt.end(), balancers.begin(), balancers.end());
  if (changed(&TSettings::PerSourcePenalties)) {
    t->Penalties = ASettings.PerSourcePenalties ? std::make_shared<TSourcePenalties>(
                                                      TPenaltyRules{}, std::move(exempt), FEnv.Tick)
                                                : nullptr;
  } else if ((changed(&TSettings::PenaltyExempt) || changed(&TSettings::ProxyProtocol)) &&
             t->Penalties) {
    // What the sources have failed so far still counts.
    t->Penalties->SetExempt(std::move(exempt));
  }
  return t;
}

void TMoxalFServer::ApplyLimits(const TSettings& ASettings) {
  // main raised the descriptor limit before the run loop began.
  Server.SetLimits(ASettings.MaxConnections > 0 ? static_cast<size_t>(ASettings.MaxConnections)
                                                : DefaultMaxConnections(DescriptorLimit()),
                   static_cast<size_t>(ASettings.MaxConnectionsPerAddress));
  // A balancer's connection has the login's deadline for its header too.
  Server.HeaderTimeoutMs.store(ASettings.LoginTimeoutMs);
  // The check has refused a list that does not read. Connections accepted
  // from now on follow the new list; those open keep the peer they have.
  std::vector<TNetwork> balancers;
  std::string bad;
  ParseNetworks(ASettings.ProxyProtocol, balancers, bad);
  FBalancers.Set(std::make_shared<const std::vector<TNetwork>>(std::move(balancers)));
}

bool TMoxalFServer::ApplyReload(const TReloadPlan& APlan) {
  const TSettings& s = APlan.InForce;
  // First what may fail (a password file that does not read, a new hook's
  // thread), so that a failure changes nothing. The password file is read
  // again even when its name stayed: --set-password may have changed it.
  auto book = LoadPasswordBook(s, *FEnv.Fs);
  const auto before = FPasswords.Get();
  const bool entriesChanged =
      book && before && !APlan.HasChanged(&TSettings::PasswordFile) && !before->SameEntries(*book);
  auto tunables = MakeTunables(s, &APlan);
  FPasswords.Replace(std::move(book));
  FSettings.Set(std::make_shared<const TSettings>(s));
  FLog->SetDebugEnabled(s.DebugLog);
  FTransfers->SetMaxFileBytes(static_cast<int64_t>(s.TransferLogMaxMB) * 1024 * 1024);
  ApplyLimits(s);
  FSessionEnv.Live.Set(std::move(tunables));
  // The timer's next tick writes the new file (a write now could meet the
  // timer's own on the same file).
  if (APlan.HasChanged(&TSettings::MetricsFile)) {
    MetricsTimer.SetInterval(FEnv.MetricsInterval);
    MetricsTimer.SetEnabled(!s.MetricsFile.empty());
  }
  return entriesChanged;
}

void TMoxalFServer::Reload(const TLocations& AWhere) {
  // A rotation that moved the transfer log away is followed at once, also
  // when the settings do not read: the next line opens the file at the name.
  FTransfers->Reopen();
  const TSettledText text = ReadSettledText(AWhere.SettingsFile, *FEnv.Fs, FEnv.Settle, FEnv.Tick);
  // How the text was had, told with the outcome: a wait for a file that
  // was only fresh, and stayed as it was, is no news.
  const double waited = static_cast<double>(text.WaitedMs) / 1000;
  std::string how, howFields;
  if (!text.Settled && text.Whole) {
    how = Format("; %s was still being written after %.1f s: its last whole read was taken",
                 AWhere.SettingsFile.c_str(), waited);
    howFields = Format(" waited=%.3f settled=no", waited);
  } else if (text.Written) {
    how = Format("; waited %.1f s for %s being written", waited, AWhere.SettingsFile.c_str());
    howFields = Format(" waited=%.3f", waited);
  }
  std::string failure, first;  // every reason, and the first alone for the status
  TSettings read;
  if (!text.Whole) {
    failure = Format("%s changed while it was read, every time for %.1f s",
                     AWhere.SettingsFile.c_str(), waited);
    howFields = Format(" waited=%.3f", waited);
  } else {
    try {
      TSettingsReport report = CheckSettings(AWhere, *FEnv.Fs, text.File);
      for (const auto& w : report.Warnings) SystemLog("Reload: " + w, false);
      for (const auto& e : report.Errors) failure += (failure.empty() ? "" : "; ") + e;
      if (!report.Errors.empty()) first = report.Errors.front();
      if (failure.empty()) read = ReadSettings(AWhere, text.File);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  const auto failed = [&](const std::string& AWhy, const std::string& AFirst) {
    SystemLog("Reload failed; the settings in force are kept: " + AWhy + how, true);
    FTransfers->ServerEvent("reload", " result=failed reason=" + TransferText(AWhy) + howFields);
    const TDateParts at = DecodeDateTime(FEnv.Now());
    FReloadStatus.Failed(Format("%02d:%02d:%02d", at.Hour, at.Min, at.Sec),
                         AFirst.empty() ? AWhy : AFirst);
  };
  if (!failure.empty()) return failed(failure, first);
  TReloadPlan plan = PlanReload(*FSettings.Get(), read);
  for (const auto& line : plan.RestartLines) SystemLog("Reload: " + line, false);
  try {
    if (ApplyReload(plan)) AddChanged(plan, &TSettings::PasswordFile);
  } catch (const std::exception& e) {
    // Out of threads or memory for a new hook: nothing was applied.
    return failed(e.what(), {});
  }
  FReloadStatus.Applied(plan);
  // The names of the keys only: one of them may be the password.
  const std::string changed = JoinKeys(plan.Changed);
  SystemLog(
      "Settings reloaded; " + (changed.empty() ? "nothing changed" : "changed: " + changed) + how,
      false);
  FTransfers->ServerEvent("reload", " result=ok changed=" + TransferText(changed) +
                                        (plan.Restart.empty()
                                             ? ""
                                             : " restart=" + TransferText(JoinKeys(plan.Restart))) +
                                        howFields);
}

void TMoxalFServer::EndRetiredHooks() {
  // A hook no snapshot names any more gets no new upload; once it has run
  // what it was given, it ends.
  std::erase_if(FRetiredHooks, [](const std::shared_ptr<TUploadHook>& AHook) {
    if (AHook.use_count() > 1 || !AHook->Idle()) return false;
    AHook->Finish(0);
    return true;
  });
}

namespace {

int64_t WallMs(const TWallClockFn& AWall) {
  const TWallTime now = AWall();
  return now.UnixSec * 1000 + now.MSec;
}

}  // namespace

void TMoxalFServer::LoadPenaltyState() {
  const auto penalties = FSessionEnv.Live.Get()->Penalties;
  FPenaltyStateOf = penalties;
  FPenaltyStateChanges = 0;
  FPenaltyStateAt = FEnv.Tick();
  if (!penalties) return;
  TFileSystem& fs = *FEnv.Fs;
  // Missing before the first stop: nothing to say.
  const TFd fd = fs.OpenRead(FPenaltyState);
  if (fd < 0 && fd.Error == ENOENT) return;
  std::string text, why;
  TFsStatus read = fd < 0 ? TFsStatus::Fail(fd.Error) : TFsStatus{};
  if (read) {
    read = fs.ReadWholeFd(fd, penalties->MaxStateBytes(), text);
    (void)fs.Close(fd);
  }
  if (!read)
    why = read.Text();
  else if (penalties->LoadState(text, WallMs(FEnv.Wall), why))
    return;
  // The server starts with empty tables; the stop writes a sound file.
  SystemLog("Penalty state " + FPenaltyState + " ignored - " + why, true);
}

void TMoxalFServer::SavePenaltyState(bool AForce) {
  const auto penalties = FSessionEnv.Live.Get()->Penalties;
  if (!penalties) return;
  try {
    const uint64_t changes = penalties->Changes();
    if (!AForce && FPenaltyStateOf.lock() == penalties && changes == FPenaltyStateChanges) return;
    // Nothing to keep, and nothing kept before: no file (a server whose
    // sources are all exempt never writes one).
    if (penalties->Tracked() == 0 && !FEnv.Fs->Exists(FPenaltyState)) return;
    if (const TFsStatus written =
            ReplaceFileDurably(*FEnv.Fs, FPenaltyState, penalties->SaveState(WallMs(FEnv.Wall)));
        !written) {
      SystemLog("Cannot write " + FPenaltyState + " - " + written.Text(), true);
      return;
    }
    FPenaltyStateOf = penalties;
    FPenaltyStateChanges = changes;
  } catch (const std::exception& e) {
    // out of memory for the text: the next look tries again
    SystemLog("Cannot write " + FPenaltyState + " - " + e.what(), true);
  }
}

void TMoxalFServer::WriteMetrics() {
  const auto settings = FSettings.Get();
  if (settings->MetricsFile.empty()) return;
  if (FTransfers) FMetrics.TransferLogFailures.store(static_cast<int64_t>(FTransfers->Failures()));
  if (const TFsStatus written = WriteMetricsFile(*FEnv.Fs, settings->MetricsFile, FMetrics);
      !written)
    SystemLog("Cannot write " + settings->MetricsFile + " - " + written.Text(), true);
}

void TMoxalFServer::AwaitTransfers(int AGraceMs) {
  // Polled: a stop is rare, and each session tells only whether it is busy.
  const int64_t end = FEnv.Tick() + AGraceMs;
  for (;;) {
    if (!FClients->Busy() || FEnv.Tick() >= end) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void TMoxalFServer::TimerTimer() {
  Timer.SetEnabled(false);
  try {
    FClients->SweepIdle(kIdleSeconds);
  } catch (const std::exception& e) {
    SystemLog(e.what(), true);
  } catch (...) {
    SystemLog("unknown failure in the idle sweep", true);
  }
  FLimits.Report(false);
  if (const auto penalties = FSessionEnv.Live.Get()->Penalties) {
    if (const uint64_t refused = penalties->TakeOverflowRefusals(); refused > 0)
      SystemLog("Penalty table full: " + std::to_string(refused) +
                    " logins from new addresses refused unchecked",
                true);
  }
  if (FEnv.Tick() - FPenaltyStateAt >= FEnv.PenaltyStateMs) {
    FPenaltyStateAt = FEnv.Tick();
    SavePenaltyState(false);
  }
  ReleaseFreeMemory();
  try {
    if (FTransfers) FTransfers->WriteSummaries(false);
  } catch (...) {
    // out of memory: the counts are told with a later sweep
  }
  // A stopping service has shut the timer down; it stays off.
  if (!FStopping.load()) Timer.SetEnabled(true);
}

void TMoxalFServer::SystemLog(const std::string& AText, bool AError) {
  try {
    if (FEnv.SystemLog)
      FEnv.SystemLog(AText, AError);
    else
      FSystemLog->Add(AText, AError);
  } catch (...) {
    // the system log is the last resort; nothing is left to tell
  }
}

void TMoxalFServer::Close() {
  CloseStatusPage();
  // Password checks still waiting are dropped: their answers would go to
  // connections about to close.
  if (FChecks) FChecks->Stop();
  FClients->DisconnectAll();
  FLimits.Report(true);
  if (FTransfers) FTransfers->WriteSummaries(true);
  FConnections.reset();
  FClients.reset();
  FStore->Flush();  // every number handed out is in the settings file
  // Uploads cut by the stop reach their ".rcv" files before anything else ends.
  if (FDisk) FDisk->Shutdown();
  if (FChecks) FChecks->Shutdown();
  FSessionEnv.Checks = nullptr;
  // No session tells anything any more: the record writes the last of it.
  FSessionEnv.Events.Accounts = nullptr;
  FFleet.reset();
  // What waits for a hook is dropped, and logged.
  std::vector<std::shared_ptr<TUploadHook>> hooks = std::move(FRetiredHooks);
  FRetiredHooks.clear();
  if (auto hook = FSessionEnv.Live.Get()->Hook) hooks.push_back(std::move(hook));
  FSessionEnv.Live.Update([](TSessionTunables& ATunables) { ATunables.Hook.reset(); });
  for (const auto& hook : hooks) hook->Stop();
  WriteMetrics();
  FStore.reset();
  FDisk.reset();
  FChecks.reset();
  // No login is checked any more.
  SavePenaltyState(true);
  // Everything the server must write is written before the stop waits for
  // another program: the service manager may kill us while it waits.
  const int64_t graceEnd =
      FStopGraceEnd >= 0 ? FStopGraceEnd : FEnv.Tick() + FSettings.Get()->StopGraceSeconds * 1000LL;
  FStopGraceEnd = -1;
  // "End Log"; a failure reaches the caller (and the hook is killed at once).
  FLog->Close();
  FLog.reset();
  // A hook still running when the grace ends is killed with what it started.
  for (const auto& hook : hooks)
    hook->Finish(static_cast<int>(std::max<int64_t>(0, graceEnd - FEnv.Tick())));
}

namespace {

TRunState StateOf(bool APaused) { return APaused ? TRunState::Paused : TRunState::Running; }

}  // namespace

void TMoxalFServer::ServiceExecute(TServiceControl& AControl) {
  // Start.
  FStopping.store(false);
  const TLocations where = ResolveLocations(FEnv.AppDir, FEnv.SettingsFile, FEnv.LogDir, *FEnv.Fs);
  if (where.AppDir.empty()) throw std::runtime_error("Cannot find the program directory");
  // Settings the administrator did not mean stop the start; what reads as a
  // default is told, but never in the message log.
  TSettingsReport report = CheckSettings(where, *FEnv.Fs);
  for (const auto& w : report.Warnings) {
    std::fprintf(stderr, "warning: %s\n", w.c_str());
    SystemLog(w, false);
  }
  if (!report.Errors.empty()) throw std::runtime_error(report.Errors.front());
  const TSettings settings = ReadSettings(where, *FEnv.Fs);
  // Bound before the message log opens: a start that cannot listen (the
  // port held by another instance) leaves that instance's log alone.
  std::string badAddress;
  if (!ParseListenAddresses(settings.ListenAddress, Server.ListenAddresses, badAddress))
    throw std::runtime_error("Invalid ListenAddress " + badAddress);
  Server.DefaultPort = settings.Port;
  Server.Listen();
  try {
    Open(settings);
    Server.Disk = FDisk.get();
    ApplyLimits(settings);
    // The start line is on disk before the first client is served, and
    // stays there while the service runs, whatever DebugLog says.
    FLog->WriteBuffered();
    Server.Activate();
  } catch (const std::exception& e) {
    // The reason goes before "End Log", which the owner's end writes.
    if (FLog) FLog->AddNow(std::string("Start failed: ") + e.what());
    Server.Deactivate();
    throw;
  } catch (...) {
    if (FLog) FLog->AddNow("Start failed: unknown failure");
    Server.Deactivate();
    throw;
  }
  Timer.SetInterval(FEnv.TimerInterval);
  Timer.SetEnabled(true);
  if (!settings.MetricsFile.empty()) {
    WriteMetrics();
    MetricsTimer.SetInterval(FEnv.MetricsInterval);
    MetricsTimer.SetEnabled(true);
  }
  FReloadStatus = TReloadStatus();
  AControl.Report(TRunState::Running);
  // Running or Paused, with what the reloads left to tell.
  const auto reportState = [&](bool APaused) {
    AControl.Report(StateOf(APaused), FReloadStatus.Text());
  };

  // Wait: a request is acted on as soon as it is queued, at the latest
  // after 100 ms. A paused service waits here while clients are still served.
  bool paused = false;
  while (!AControl.Terminated()) {
    if (!FRetiredHooks.empty()) EndRetiredHooks();
    unsigned code;
    if (!AControl.Take(code, paused ? 1000 : 100)) continue;
    switch (code) {
      case kControlStop:
      case kControlShutdown:
        AControl.Report(TRunState::Stopping);
        AControl.SetTerminated();
        break;
      case kControlPause:
        paused = true;
        reportState(paused);
        break;
      case kControlContinue:
        paused = false;
        reportState(paused);
        break;
      case kControlInterrogate:
        reportState(paused);
        break;
      case kControlParamChange:
        AControl.Report(TRunState::Reloading);
        Reload(where);
        reportState(paused);
        break;
      default:
        break;
    }
  }

  // Shutdown, in this order: no new connections at once, a grace period for
  // the transfers under way, then the rest.
  FStopping.store(true);
  Server.StopListening();
  // The hook that runs gets the same grace, counted from here (see Close).
  const int graceSeconds = FSettings.Get()->StopGraceSeconds;
  FStopGraceEnd = FEnv.Tick() + graceSeconds * 1000LL;
  AwaitTransfers(graceSeconds * 1000);
  // What is still open now is closed by the stop.
  FClients->MarkShutdown();
  Timer.Shutdown();     // no new sweep; a running one ends first
  MetricsTimer.Shutdown();
  Server.Deactivate();  // every connection's disconnect handler has run
  Close();
}

}  // namespace moxf
