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
#include <iostream>
#include <string>
#include <vector>

#include "platform/PasswordHash.h"
#include "platform/PathRules.h"
#include "platform/ServiceHost.h"
#include "platform/Terminal.h"
#include "service/SettingsCheck.h"
#include "service/fMain.h"

using namespace moxf;

namespace {

const char kHelp[] =
    "Usage: MoxFServ [/install | /uninstall] [/silent]\n"
    "       MoxFServ --check | --version | --help\n"
    "       MoxFServ --set-password ACCOUNT\n"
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
    "  --set-password ACCOUNT\n"
    "              write ACCOUNT's entry in the PasswordFile the settings name:\n"
    "              the password is asked twice on the terminal, or read as one\n"
    "              line from standard input when that is no terminal\n"
    "  --version   print the version\n"
    "  --help      print this text\n"
    "\n"
    "A switch begins with '/', '-' or '--', in any letter case.\n";

const char* const kSwitches[] = {"INSTALL", "UNINSTALL", "SILENT",      "CHECK",
                                 "VERSION", "HELP",      "SET-PASSWORD"};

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
  if (!s.PasswordFile.empty())
    std::printf("PasswordFile  %s%s\n", s.PasswordFile.c_str(),
                s.RequireAccountPasswords ? " (required)" : "");
  std::printf("Settings OK\n");
  return 0;
}

void Wipe(std::string& AText) {
  volatile char* p = AText.data();
  for (size_t i = 0; i < AText.size(); ++i) p[i] = 0;
  AText.clear();
}

// The new password: asked twice without echo on a terminal, else one line
// of standard input (for scripts). False with AError.
bool ReadNewPassword(const std::string& AAccount, std::string& APassword, std::string& AError) {
  if (IsTerminal(0)) {
    std::string again;
    if (!ReadPasswordNoEcho("New password for " + AAccount + ": ", APassword) ||
        !ReadPasswordNoEcho("Once more: ", again)) {
      AError = "cannot read from the terminal";
      return false;
    }
    const bool same = APassword == again;
    Wipe(again);
    if (!same) {
      AError = "the two passwords differ";
      return false;
    }
  } else if (!std::getline(std::cin, APassword)) {
    AError = "no password on standard input";
    return false;
  }
  if (!APassword.empty() && APassword.back() == '\r') APassword.pop_back();
  if (APassword.empty())
    AError = "an empty password";
  else if (APassword.size() > kMaxPassword)
    AError = "a password longer than the " + std::to_string(kMaxPassword) +
             " bytes a login carries";
  else if (APassword.find('\0') != std::string::npos)
    AError = "a password with a NUL character";
  else
    return true;
  return false;
}

// "--set-password ACCOUNT": sets the account's entry in the PasswordFile of
// the settings a start would use. 0, 1 when it failed, 2 for a bad call.
int SetPassword(int argc, char** argv) {
  std::string account;
  for (int i = 1; i + 1 < argc; ++i)
    if (const char* name = SwitchName(argv[i]); name && strcasecmp(name, "SET-PASSWORD") == 0)
      account = argv[i + 1];
  if (account.empty()) {
    std::fprintf(stderr, "MoxFServ: --set-password needs an account\n");
    return 2;
  }
  const auto fail = [](const std::string& AText) {
    std::fprintf(stderr, "MoxFServ: %s\n", AText.c_str());
    return 1;
  };
  if (!ValidAccountName(account))
    return fail("\"" + account + "\" is no account name a login can carry");
  const std::string appDir = DirOf(ProgramPath());
  TSettings settings;
  try {
    settings = ReadSettings(appDir, DefaultFileSystem());
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (settings.PasswordFile.empty())
    return fail("the settings (" + appDir + "FServer.ini) name no PasswordFile");
  std::string error, password, hash;
  if (std::string reason; !PasswordHashAvailable() && !KnownHashMethod({}, reason))
    return fail(reason);
  const bool ok = ReadNewPassword(account, password, error) && HashPassword(password, hash, error) &&
                  SetPasswordEntry(DefaultFileSystem(), settings.PasswordFile, account, hash, error);
  Wipe(password);
  if (!ok) return fail(error);
  std::printf("Password of %s set in %s\n", account.c_str(), settings.PasswordFile.c_str());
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
  if (HasSwitch(argc, argv, "SET-PASSWORD")) return SetPassword(argc, argv);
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
