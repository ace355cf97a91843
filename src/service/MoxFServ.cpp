// The program entry: INSTALL and UNINSTALL write or remove the systemd unit
// (on Windows: register or delete the service), HELP, VERSION and CHECK
// answer and end; an argument without a switch mark runs the service (under
// the Windows service manager when it started the program, else in the
// foreground until a stop signal or Ctrl-C arrives), and a switch the
// program does not know ends it with the help text.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "platform/PathRules.h"
#include "platform/ServiceHost.h"
#include "service/SettingsCheck.h"
#include "service/fMain.h"

using namespace moxf;

namespace {

const char kHelp[] =
    "Usage: MoxFServ [/install | /uninstall] [/silent]\n"
    "       MoxFServ --check | --version | --help\n"
    "\n"
#ifdef _WIN32
    "Started by the service manager, the file server runs as the service\n"
    "MoxalFServer; started by hand, it runs in the console until Ctrl-C,\n"
    "serving the settings in FServer.ini beside the program file.\n"
    "\n"
    "  /install    register the service MoxalFServer (automatic start)\n"
    "  /uninstall  delete that registration\n"
#else
    "Without a switch the file server runs in the foreground until SIGTERM or\n"
    "SIGINT, serving the settings in FServer.ini beside the program file.\n"
    "\n"
    "  /install    write and enable the systemd unit MoxalFServer.service\n"
    "  /uninstall  disable and remove that unit\n"
#endif
    "  /silent     no success message for /install and /uninstall\n"
    "  --check     check the settings and directories as a start would, without\n"
    "              opening the port; print what would be used (exit 0 or 1)\n"
    "  --version   print the version\n"
    "  --help      print this text\n"
    "\n"
    "A switch begins with '/', '-' or '--', in any letter case.\n";

const char* const kSwitches[] = {"INSTALL", "UNINSTALL", "SILENT", "CHECK", "VERSION", "HELP"};

// The name of a switch-marked argument ('/', '-' or "--" before it), or
// null for an argument without a mark.
const char* SwitchName(const char* AArg) {
  if (AArg[0] == '/') return AArg + 1;
  if (AArg[0] == '-') return AArg[1] == '-' ? AArg + 2 : AArg + 1;
  return nullptr;
}

bool HasSwitch(int argc, char** argv, const char* AName) {
  for (int i = 1; i < argc; ++i)
    if (const char* name = SwitchName(argv[i]); name && strcasecmp(name, AName) == 0) return true;
  return false;
}

// The first switch-marked argument the program does not know, or null.
const char* UnknownSwitch(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* name = SwitchName(argv[i]);
    if (!name) continue;
    bool known = false;
    for (const char* s : kSwitches) known = known || strcasecmp(name, s) == 0;
    if (!known) return argv[i];
  }
  return nullptr;
}

std::string VersionNumber() {
  return std::to_string(MOXF_VERSION_MAJOR) + "." + std::to_string(MOXF_VERSION_MINOR) + "." +
         std::to_string(MOXF_VERSION_PATCH) + "." + std::to_string(MOXF_VERSION_TWEAK);
}

// What a start would use, or why it would not start.
int Check() {
  const std::string appDir = DirOf(ProgramPath());
  TSettingsReport report = CheckSettings(appDir, DefaultFileSystem());
  for (const auto& w : report.Warnings) std::fprintf(stderr, "warning: %s\n", w.c_str());
  for (const auto& e : report.Errors) std::fprintf(stderr, "error: %s\n", e.c_str());
  if (!report.Errors.empty()) return 1;
  TSettings s = ReadSettings(appDir, DefaultFileSystem());
  auto absolute = [&](const std::string& ADir) {
    return IsAbsolutePath(ADir) ? ADir : appDir + ADir;
  };
  std::printf("Settings      %sFServer.ini\n", appDir.c_str());
  std::printf("Port          %d\n", s.Port);
  std::printf("ReceiveFiles  %s\n", absolute(s.RecvDir).c_str());
  std::printf("UsersDir      %s\n", absolute(s.UsersDir).c_str());
  std::printf("LockDir       %s\n", absolute(s.LockDir).c_str());
  std::printf("Log           %slog%s\n", appDir.c_str(), kPathDelimText);
  std::printf("DebugLog      %d\n", s.DebugLog ? 1 : 0);
  std::printf("TransferLogMaxMB %d%s\n", s.TransferLogMaxMB, s.TransferLogMaxMB ? "" : " (no cap)");
  std::printf("Password      %s\n", s.AccessPassword.empty() ? "(empty)" : "(set)");
  std::printf("Settings OK\n");
  return 0;
}

TUnitOptions UnitOptions() {
  TUnitOptions options;
  const std::string program = ProgramPath();
  std::vector<std::string> dataDirs;
  try {
    TSettings settings = ReadSettings(DirOf(program), DefaultFileSystem());
    for (const auto& d : {settings.UsersDir, settings.RecvDir, settings.LockDir})
      if (IsAbsolutePath(d)) dataDirs.push_back(d);  // relative ones lie inside
  } catch (const std::exception&) {
    // settings the service would refuse: the unit names the program directory alone
  }
  options.Unit = UnitSpecFor(program, dataDirs);
  // Tests and packagers may write the unit elsewhere; only the default
  // location is announced to systemd.
  if (const char* dir = std::getenv("MOXF_UNIT_DIR"); dir && *dir) {
    options.UnitDir = dir;
    options.CallSystemctl = false;
  }
  return options;
}

int InstallOrUninstall(bool AInstall, bool ASilent) {
  TUnitOptions options = UnitOptions();
  std::string error;
  if (!CanWriteUnitDir(options, error)) {
    ShowOutcome(error, true);
    return 1;
  }
  bool ok = AInstall ? InstallUnit(options, error) : UninstallUnit(options, error);
  if (ok) {
    if (!ASilent)
      ShowOutcome(AInstall ? "Service installed successfully" : "Service uninstalled successfully",
                  false);
    return 0;
  }
  ShowOutcome(std::string("Service \"") + kDisplayName + "\" failed to " +
                  (AInstall ? "install" : "uninstall") + " with error: \"" + error + "\"",
              true);
  return 1;
}

// Runs the service until a stop request; 0, or 1 when it failed.
int RunService(TServiceControl& AControl) {
  TMoxalFServer service;
  std::string failure;
  try {
    service.ServiceExecute(AControl);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  if (failure.empty()) return 0;
  std::string text = "Service failed on execute: " + failure;
  service.SystemLog(text, true);  // written before the service object is gone
  std::fprintf(stderr, "%s\n", text.c_str());
  NotifyServiceManager("STATUS=" + text);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* unknown = UnknownSwitch(argc, argv)) {
    std::fprintf(stderr, "MoxFServ: unknown switch %s\n\n%s", unknown, kHelp);
    return 2;
  }
  if (HasSwitch(argc, argv, "HELP")) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (HasSwitch(argc, argv, "VERSION")) {
    std::printf("MoxFServ %s\n", VersionNumber().c_str());
    return 0;
  }
  if (HasSwitch(argc, argv, "CHECK")) return Check();
  bool silent = HasSwitch(argc, argv, "SILENT");
  if (HasSwitch(argc, argv, "INSTALL")) return InstallOrUninstall(true, silent);
  if (HasSwitch(argc, argv, "UNINSTALL")) return InstallOrUninstall(false, silent);

  RaiseDescriptorLimit();
  int status = 0;
  if (RunUnderServiceManager(RunService, status)) return status;
  TServiceControl control;
  RouteSignalsTo(control);
  return RunService(control);
}
