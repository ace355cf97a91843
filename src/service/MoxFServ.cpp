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

#include "fleet/FleetView.h"
#include "platform/Clock.h"
#include "platform/PasswordHash.h"
#include "platform/PathRules.h"
#include "platform/ServiceHost.h"
#include "platform/Terminal.h"
#include "service/SettingsCheck.h"
#include "service/fMain.h"

using namespace moxf;

namespace {

// The help after what the service host tells.
const char kHelpRest[] =
    "  /silent     no success message for /install and /uninstall\n"
    "  -t, --check check the settings and directories as a start would, without\n"
    "              opening the port, and print every setting in force; exit 0\n"
    "              when all is good, 1 on an error, 2 on warnings only. Run by\n"
    "              root, it also checks every file and directory as the owner\n"
    "              of the program directory (the service account) reaches them\n"
    "  -q, --quiet with --check: print nothing when all is good, the warnings\n"
    "              (exit 0) or the errors (exit 1) on standard error\n"
    "  --set-password ACCOUNT\n"
    "              write ACCOUNT's entry in the PasswordFile the settings name:\n"
    "              the password is asked twice on the terminal, or read as one\n"
    "              line from standard input when that is no terminal\n"
    "  --status [ACCOUNT]\n"
    "              the fleet at a glance: every account, the longest unseen\n"
    "              first, with its last login, upload and delivery, what waits\n"
    "              in its outbox and its refused logins and failed transfers of\n"
    "              the last 24 hours; with ACCOUNT that account alone, with its\n"
    "              counts by day. Works while the server runs and when it is\n"
    "              stopped\n"
    "  --json      with --status: the same as JSON\n"
    "  -V, --version  print the version\n"
    "  -h, --help  print this text\n"
    "\n"
    "LOCATIONS (each also as --switch=VALUE):\n"
    "  --dir DIR          the program directory: data directories that the\n"
    "                     settings name relatively lie in it\n"
    "  -f, --config PATH  the settings file, or a directory holding FServer.ini\n"
    "                     (it must exist); TimeZone.ini is read beside it\n"
    "  --log-dir DIR      the message log and the transfer log\n";

// The defaults of this program file, as the help tells them.
std::string DefaultsHelp() {
  const TDefaultLocations& d = ProgramDefaults();
  std::string text = d.Package ? "\nDEFAULTS (the package's, for a program in /usr/sbin):\n"
                               : "\nDEFAULTS (beside the program file):\n";
  text += "  program directory  " + d.Where.AppDir + "\n";
  text += "  settings file      " + d.Where.SettingsFile +
          (d.Package ? "\n" : " (FServer.ini in the program directory)\n");
  text += "  log directory      " + d.Where.LogDir +
          (d.Package ? "\n" : " (log in the program directory)\n");
  return text + "\nA switch begins with '/', '-' or '--', in any letter case.\n";
}

// The help text; how the service runs and what /install and /uninstall do
// come from the system's service host.
std::string HelpText() {
  return "Usage: MoxFServ [LOCATIONS] [/install | /uninstall] [/silent]\n"
         "       MoxFServ [LOCATIONS] --check [--quiet]\n"
         "       MoxFServ [LOCATIONS] --set-password ACCOUNT\n"
         "       MoxFServ [LOCATIONS] --status [ACCOUNT] [--json]\n"
         "       MoxFServ --version | --help\n"
         "\n" +
         std::string(ServiceUsageText()) + kHelpRest + DefaultsHelp();
}

// What the command line asks for.
struct TCommandLine {
  bool Install = false, Uninstall = false, Silent = false, Check = false, Quiet = false,
       Version = false, Help = false, Status = false, Json = false;
  std::string StatusOf;  // --status ACCOUNT
  std::string Dir, Config, LogDir;
  std::string SetPasswordOf;  // --set-password ACCOUNT
  std::string Error;                   // a usage error
};

// The name of a switch-marked argument ('/', '-' or "--" before it), or
// null for an argument without a mark.
const char* SwitchName(const char* AArg) {
  if (AArg[0] == '/') return AArg + 1;
  if (AArg[0] == '-') return AArg[1] == '-' ? AArg + 2 : AArg + 1;
  return nullptr;
}

bool Is(const std::string& AName, const char* ASwitch) { return strcasecmp(AName.c_str(), ASwitch) == 0; }

// Arguments without a switch mark are left alone (a start by the service
// manager may pass its own); a switch that takes a value takes the next
// argument, even one that begins with '/'.
TCommandLine ParseCommandLine(int argc, char** argv) {
  TCommandLine c;
  for (int i = 1; i < argc && c.Error.empty(); ++i) {
    const char* marked = SwitchName(argv[i]);
    if (!marked) continue;
    std::string name = marked, value;
    const size_t eq = name.find('=');
    const bool hasValue = eq != std::string::npos;
    if (hasValue) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    std::string* target = nullptr;
    if (Is(name, "SET-PASSWORD")) target = &c.SetPasswordOf;
    else if (Is(name, "DIR")) target = &c.Dir;
    else if (Is(name, "CONFIG") || Is(name, "F")) target = &c.Config;
    else if (Is(name, "LOG-DIR")) target = &c.LogDir;
    if (target) {
      if (!hasValue) {
        if (i + 1 >= argc) {
          c.Error = std::string(argv[i]) + " needs a value";
          break;
        }
        value = argv[++i];
      }
      if (value.empty()) c.Error = std::string(argv[i]) + " needs a value";
      *target = value;
      continue;
    }
    if (hasValue) c.Error = std::string("unknown switch ") + argv[i];
    else if (Is(name, "INSTALL")) c.Install = true;
    else if (Is(name, "UNINSTALL")) c.Uninstall = true;
    else if (Is(name, "SILENT")) c.Silent = true;
    else if (Is(name, "CHECK") || Is(name, "T")) c.Check = true;
    else if (Is(name, "QUIET") || Is(name, "Q")) c.Quiet = true;
    else if (Is(name, "VERSION") || Is(name, "V")) c.Version = true;
    else if (Is(name, "HELP") || Is(name, "H")) c.Help = true;
    else if (Is(name, "JSON")) c.Json = true;
    else if (Is(name, "STATUS")) {
      // The account is optional: the next argument, unless it is a switch.
      c.Status = true;
      if (i + 1 < argc && !SwitchName(argv[i + 1])) c.StatusOf = argv[++i];
    }
    else c.Error = std::string("unknown switch ") + argv[i];
  }
  if (c.Error.empty() && c.Quiet && !c.Check) c.Error = "--quiet goes with --check";
  if (c.Error.empty() && c.Json && !c.Status) c.Error = "--json goes with --status";
  return c;
}

std::string VersionNumber() {
  return std::to_string(MOXF_VERSION_MAJOR) + "." + std::to_string(MOXF_VERSION_MINOR) + "." +
         std::to_string(MOXF_VERSION_PATCH) + "." + std::to_string(MOXF_VERSION_TWEAK);
}

TLocations LocationsOf(const TCommandLine& ALine) {
  return ResolveLocations(ALine.Dir, ALine.Config, ALine.LogDir);
}

// What a start would use, or why it would not start: 0 all good, 1 an
// error, 2 warnings only. Quiet (for a unit's check before a start or a
// reload): nothing on standard output, and 0 for warnings too.
int Check(const TCommandLine& ALine) {
  const TLocations where = LocationsOf(ALine);
  TSettingsReport report = CheckSettings(where, DefaultFileSystem());
  if (report.Errors.empty() && RunningAsSuperuser()) {
    // The service runs as the program directory's owner: what root reaches
    // tells nothing of what it reaches.
    TSettingsReport service = CheckAsServiceAccount(where, ReadSettings(where, DefaultFileSystem()));
    report.Errors.insert(report.Errors.end(), service.Errors.begin(), service.Errors.end());
    report.Warnings.insert(report.Warnings.end(), service.Warnings.begin(), service.Warnings.end());
  }
  for (const auto& w : report.Warnings) std::fprintf(stderr, "warning: %s\n", w.c_str());
  for (const auto& e : report.Errors) std::fprintf(stderr, "error: %s\n", e.c_str());
  if (!report.Errors.empty()) return 1;
  if (ALine.Quiet) return 0;
  TSettings s = ReadSettings(where, DefaultFileSystem());
  RaiseDescriptorLimit();  // as a start does, so MaxConnections shows what it would be
  std::printf("%-25s %s\n", "(settings file)", where.SettingsFile.c_str());
  std::printf("%-25s %s\n", "(program directory)", where.AppDir.c_str());
  std::printf("%-25s %s\n", "(log directory)", where.LogDir.c_str());
  std::printf("%-25s %s\n", "(defaults)", ProgramDefaults().Text().c_str());
  for (const auto& [key, value] :
       DescribeSettings(s, DefaultMaxConnections(DescriptorLimit()), DefaultFileSystem()))
    std::printf("%-25s %s\n", key.c_str(), value.c_str());
  if (!report.Warnings.empty()) {
    std::printf("Settings usable, with %zu warning%s\n", report.Warnings.size(),
                report.Warnings.size() == 1 ? "" : "s");
    return 2;
  }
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
// the settings a start would use. 0, or 1 when it failed.
int SetPassword(const TCommandLine& ALine) {
  const std::string& account = ALine.SetPasswordOf;
  const auto fail = [](const std::string& AText) {
    std::fprintf(stderr, "MoxFServ: %s\n", AText.c_str());
    return 1;
  };
  if (!ValidAccountName(account))
    return fail("\"" + account + "\" is no account name a login can carry");
  if (std::string reason; !PasswordHashAvailable() && !KnownHashMethod({}, reason))
    return fail(reason);
  const TLocations where = LocationsOf(ALine);
  if (where.SettingsNamed && !DefaultFileSystem().FileExists(where.SettingsFile))
    return fail(where.SettingsFile + ": not found (named by --config)");
  TSettings settings;
  try {
    settings = ReadSettings(where, DefaultFileSystem());
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (settings.PasswordFile.empty())
    return fail("the settings (" + where.SettingsFile + ") name no PasswordFile");
  // The service account may rewrite the settings, and so name any path:
  // root writes only where no one else can change what the path leads to.
  // Told before the password is asked for.
  const bool asRoot = RunningAsSuperuser();
  if (std::string why; asRoot && !CheckRootOnlyPath(settings.PasswordFile, why))
    return fail(why + ", or run --set-password as the file's owner");
  // Root leaves the file readable by the service account (the program
  // directory's owner) through its group, and writable by root alone.
  TAccount service;
  std::string error;
  const bool giveGroup = asRoot && OwnerAccountOf(where.AppDir, service, error) && service.Uid != 0;
  const TFileOwnership give{0, service.Gid, 0640};
  std::string password, hash;
  const bool ok = ReadNewPassword(account, password, error) && HashPassword(password, hash, error) &&
                  SetPasswordEntry(DefaultFileSystem(), settings.PasswordFile, account, hash, error,
                                   asRoot, giveGroup ? &give : nullptr);
  Wipe(password);
  if (!ok) return fail(error);
  std::printf("Password of %s set in %s\n", account.c_str(), settings.PasswordFile.c_str());
  if (giveGroup)
    std::printf("%s is root:%s mode 0640: the service account %s reads it through its group\n",
                settings.PasswordFile.c_str(), service.GroupName.c_str(), service.Name.c_str());
  return 0;
}

// "--status [ACCOUNT]": the records of every instance in the program
// directory and a scan of the outboxes, as a table or as JSON. 0, or 1
// when the settings do not read or the account is unknown.
int Status(const TCommandLine& ALine) {
  const TLocations where = LocationsOf(ALine);
  TFileSystem& fs = DefaultFileSystem();
  TSettings settings;
  try {
    settings = ReadSettings(where, fs);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "MoxFServ: %s\n", e.what());
    return 1;
  }
  // As a start makes it absolute, without making it.
  const std::string usersDir =
      IsAbsolutePath(settings.UsersDir) ? settings.UsersDir : where.AppDir + settings.UsersDir;
  TFleetState state;
  std::vector<std::string> instances, problems;
  LoadFleet(fs, where.AppDir, {}, state, instances, problems);
  int64_t now;
  int32_t msec, offset;
  WallClock(now, msec, offset);
  TFleetView view =
      MakeFleetView(std::move(state), ScanOutboxes(fs, usersDir, ALine.StatusOf), now, offset);
  view.Instances = std::move(instances);
  view.Problems = std::move(problems);
  if (ALine.StatusOf.empty()) {
    std::fputs((ALine.Json ? FleetJson(view) : FleetTableText(view)).c_str(), stdout);
    return 0;
  }
  const TFleetRow* row = view.Find(ALine.StatusOf);
  if (!row || (!row->Waiting.Home && !row->Record.LoginAt && row->Record.Days.empty())) {
    std::fprintf(stderr, "MoxFServ: no account %s: no home directory in %s and no record\n",
                 PrintableName(ALine.StatusOf).c_str(), usersDir.c_str());
    return 1;
  }
  std::fputs((ALine.Json ? AccountJson(view, *row) : AccountText(view, *row)).c_str(), stdout);
  return 0;
}

TUnitOptions UnitOptions(const TCommandLine& ALine) {
  TUnitOptions options;
  const std::string program = ProgramPath();
  const TLocations where = LocationsOf(ALine);
  // Where the service writes besides the program directory: the settings
  // file's directory (it keeps the upload counter), the logs, the data
  // directories and the metrics file's directory.
  std::vector<std::string> dataDirs = {where.SettingsDir(), where.LogDir};
  bool waitForNetwork = false;
  try {
    TSettings settings = ReadSettings(where, DefaultFileSystem());
    for (const auto& d : {settings.UsersDir, settings.RecvDir, settings.LockDir})
      if (IsAbsolutePath(d)) dataDirs.push_back(d);  // relative ones lie inside
    if (!settings.MetricsFile.empty()) dataDirs.push_back(DirOf(settings.MetricsFile));
    // Given addresses exist only once the network is up.
    waitForNetwork = !settings.ListenAddress.empty();
  } catch (const std::exception&) {
    // settings the service would refuse: the unit names the locations alone
  }
  options.Unit = UnitSpecFor(program, where.AppDir, dataDirs);
  options.Unit.WaitForNetwork = waitForNetwork;
  // The service starts in "/": the locations go to it absolute.
  if (!ALine.Dir.empty()) options.Unit.Arguments.insert(options.Unit.Arguments.end(), {"--dir", where.AppDir});
  if (!ALine.Config.empty())
    options.Unit.Arguments.insert(options.Unit.Arguments.end(), {"--config", where.SettingsFile});
  if (!ALine.LogDir.empty())
    options.Unit.Arguments.insert(options.Unit.Arguments.end(), {"--log-dir", where.LogDir});
  // Tests and packagers may write the unit elsewhere; only the default
  // location is announced to systemd.
  if (const char* dir = std::getenv("MOXF_UNIT_DIR"); dir && *dir) {
    options.UnitDir = dir;
    options.CallSystemctl = false;
  }
  return options;
}

int InstallOrUninstall(const TCommandLine& ALine) {
  const bool install = ALine.Install, silent = ALine.Silent;
  TUnitOptions options = UnitOptions(ALine);
  std::string error;
  if (!CanWriteUnitDir(options, error)) {
    ShowOutcome(error, true);
    return 1;
  }
  bool ok = install ? InstallUnit(options, error) : UninstallUnit(options, error);
  if (ok) {
    if (!silent)
      ShowOutcome(install ? "Service installed successfully" : "Service uninstalled successfully",
                  false);
    return 0;
  }
  ShowOutcome(std::string("Service \"") + kDisplayName + "\" failed to " +
                  (install ? "install" : "uninstall") + " with error: \"" + error + "\"",
              true);
  return 1;
}

TEnvironment GEnvironment;  // the locations the command line named

// Runs the service until a stop request; 0, or 1 when it failed.
int RunService(TServiceControl& AControl) {
  TMoxalFServer service(GEnvironment);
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
  AControl.Report(TRunState::Failed, text);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const TCommandLine line = ParseCommandLine(argc, argv);
  if (!line.Error.empty()) {
    std::fprintf(stderr, "MoxFServ: %s\n\n%s", line.Error.c_str(), HelpText().c_str());
    return 2;
  }
  if (line.Help) {
    std::fputs(HelpText().c_str(), stdout);
    return 0;
  }
  if (line.Version) {
    std::printf("MoxFServ %s\n", VersionNumber().c_str());
    return 0;
  }
  if (line.Check) return Check(line);
  if (line.Status) return Status(line);
  if (!line.SetPasswordOf.empty()) return SetPassword(line);
  if (line.Install || line.Uninstall) return InstallOrUninstall(line);

  GEnvironment.AppDir = line.Dir;
  GEnvironment.SettingsFile = line.Config;
  GEnvironment.LogDir = line.LogDir;
  RaiseDescriptorLimit();
  int status = 0;
  if (RunUnderServiceManager(RunService, status)) return status;
  TServiceControl control;
  RouteSignalsTo(control);
  return RunService(control);
}
