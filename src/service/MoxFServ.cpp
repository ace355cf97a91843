// The program entry: INSTALL and UNINSTALL write or remove the systemd unit;
// any other command line runs the service in the foreground until a stop
// signal arrives.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "platform/ServiceHost.h"
#include "service/fMain.h"

using namespace moxf;

namespace {

// A switch begins with '/' or '-'; the rest is compared without regard to case.
bool HasSwitch(int argc, char** argv, const char* AName) {
  for (int i = 1; i < argc; ++i)
    if ((argv[i][0] == '/' || argv[i][0] == '-') && strcasecmp(argv[i] + 1, AName) == 0)
      return true;
  return false;
}

TUnitOptions UnitOptions() {
  TUnitOptions options;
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
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  bool ok = AInstall ? InstallUnit(options, error) : UninstallUnit(options, error);
  if (ok) {
    if (!ASilent)
      std::printf("%s\n", AInstall ? "Service installed successfully"
                                   : "Service uninstalled successfully");
    return 0;
  }
  std::fprintf(stderr, "Service \"%s\" failed to %s with error: \"%s\"\n", kDisplayName,
               AInstall ? "install" : "uninstall", error.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  bool silent = HasSwitch(argc, argv, "SILENT");
  if (HasSwitch(argc, argv, "INSTALL")) return InstallOrUninstall(true, silent);
  if (HasSwitch(argc, argv, "UNINSTALL")) return InstallOrUninstall(false, silent);

  TServiceControl control;
  RouteSignalsTo(control);
  RaiseDescriptorLimit();
  TMoxalFServer service;
  std::string failure;
  try {
    service.ServiceExecute(control);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  if (failure.empty()) return 0;
  std::string text = "Service failed on execute: " + failure;
  WriteEventLog(kServiceName, text, true);
  std::fprintf(stderr, "%s\n", text.c_str());
  NotifyServiceManager("STATUS=" + text);
  return 1;
}
