// moxfclient: the command-line client. Parses the command line, takes the
// password from the environment or a terminal prompt, runs one command over
// TMoxfClient, draws a progress bar on a terminal and maps outcomes to exit codes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/MoxfClient.h"
#include "platform/FileSystem.h"
#include "platform/Terminal.h"

namespace moxf {
namespace {

// Control runs one way: Run turns the arguments into a TOptions, CheckOptions validates it and
// settles the login letter, local paths are tested, the password is obtained, and only then is a
// connection opened. Usage and local path errors found on the way therefore end the program before
// any network traffic. From Connect on, a failure arrives as a TClientStatus and goes to Fail,
// which wipes the bar, writes the message and picks the exit status. Results go to standard
// output, the bar and complaints to standard error, so output can be piped while the bar stays
// visible.
enum TExit {
  kExitOk = 0,
  kExitUsage = 2,
  kExitLoginRefused = 3,
  kExitNoConnect = 4,
  kExitRefused = 5,
  kExitBroken = 6,
  kExitLocalFile = 7,
};

// Must be one of the sizes --block-size accepts, since it reaches LoginLetterFor without a further
// check. The help text repeats the number as plain text, so the two change together.
constexpr int kDefaultBlockSize = 8192;

// The defaults and exit statuses are written out here by hand; a change to TOptions or TExit has
// to be carried over.
const char kGlobalHelp[] =
    "Usage: moxfclient [OPTIONS] COMMAND [ARGUMENTS] [OPTIONS]\n"
    "\n"
    "Exchanges files with a MoxFServ file server.\n"
    "\n"
    "Commands:\n"
    "  login              log in and report the outcome\n"
    "  upload FILE...     upload files into the server's receive directory\n"
    "  fetch DIR          collect the account's outbox into the directory DIR\n"
    "  time               show the account's local time as the server reckons it\n"
    "\n"
    "Options (before or after the command):\n"
    "  --host NAME        server host name or address (default localhost)\n"
    "  --port N           TCP port (default 2066)\n"
    "  --account NAME     the account to log in as (required)\n"
    "  --block-size N     512, 1456 or 8192 bytes per block (default 8192: every\n"
    "                     upload block waits for its answer, so big blocks are fastest)\n"
    "  --variant LETTER   the raw login letter, one of O U A E a e D N, instead of\n"
    "                     --block-size and --upload-only\n"
    "  --upload-only      log in without outbox delivery\n"
    "  --timeout SECONDS  how long to wait for the server to answer (default 60)\n"
    "  --quiet            no progress bar and no summary lines\n"
    "  -h, --help         this text; \"moxfclient COMMAND --help\" for one command\n"
    "  -V, --version      the client's version\n"
    "\n"
    "The password comes from the environment variable MOXF_PASSWORD or, on a\n"
    "terminal, from a prompt without echo; never from the command line.\n"
    "\n"
    "Exit status:\n"
    "  0  success\n"
    "  2  usage error (also: no password available)\n"
    "  3  login refused: wrong password or no such account\n"
    "  4  cannot connect: the server is unreachable\n"
    "  5  transfer refused by the server\n"
    "  6  connection broken, server silent too long, or protocol error\n"
    "  7  local file error\n";

struct TCommandHelp {
  const char* Name;
  const char* Text;
};

// Doubles as the list of valid commands: CheckOptions refuses a name that has no entry. A new
// command needs a row here and a branch in Run; with the row alone it would log in, do nothing and
// exit with 0.
const TCommandHelp kCommandHelp[] = {
    {"login",
     "Usage: moxfclient login --account NAME [OPTIONS]\n"
     "\n"
     "Connects, logs in and reports the outcome; with --variant a or e also the\n"
     "account's time stamp. Exit status 3 when the login is refused.\n"},
    {"upload",
     "Usage: moxfclient upload FILE... --account NAME [OPTIONS]\n"
     "\n"
     "Uploads each FILE under its last path component; the server stores it in its\n"
     "receive directory. Prints \"uploaded NAME (N bytes)\" per file. Every FILE is\n"
     "checked before connecting: one that cannot be read uploads nothing (status 7).\n"
     "The first refused or broken transfer ends the command (status 5 or 6).\n"},
    {"fetch",
     "Usage: moxfclient fetch DIR --account NAME [OPTIONS]\n"
     "\n"
     "Collects every file waiting for the account into the existing directory DIR.\n"
     "A file is confirmed to the server, which then may delete it, only after it is\n"
     "stored and flushed to disk. Existing files are never overwritten: a taken name\n"
     "gets a number (\"report_1.txt\"). Names from the server are reduced to their\n"
     "last component. Prints \"fetched NAME (N bytes) -> PATH\" per file, or\n"
     "\"nothing to fetch\". Needs a login with outbox delivery (no --upload-only).\n"},
    {"time",
     "Usage: moxfclient time --account NAME [OPTIONS]\n"
     "\n"
     "Logs in with a time variant (letter a, or e with --upload-only; 1456-byte\n"
     "blocks) and prints the account's local time as \"YYYY-MM-DD hh:mm:ss\".\n"},
};

// The comparison is exact, including case. Null means an unknown or empty name, which Run answers
// with the global help and CheckOptions with an error.
const char* CommandHelp(const std::string& ACommand) {
  for (const auto& h : kCommandHelp)
    if (ACommand == h.Name) return h.Text;
  return nullptr;
}

// One line on standard error, control bytes shown as '?'.
void Complain(const std::string& AMessage) {
  std::string line = AMessage;
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = '?';
  std::fprintf(stderr, "moxfclient: %s\n", line.c_str());
}

// The same replacement as in Complain, for text on standard output. A newline inside a name would
// otherwise split a result line, and an escape byte could change the terminal's state.
std::string Shown(const std::string& AText) {
  std::string out = AText;
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = '?';
  return out;
}

int ExitFor(TClientError AKind) {
  // There is no default label, so a compiler can warn when a new TClientError is not handled; a
  // value outside the list falls through to kExitBroken.
  switch (AKind) {
    case TClientError::None: return kExitOk;
    case TClientError::Usage: return kExitUsage;
    case TClientError::LoginRefused: return kExitLoginRefused;
    case TClientError::ConnectFailed: return kExitNoConnect;
    case TClientError::ServerRefused: return kExitRefused;
    case TClientError::Broken:
    case TClientError::Timeout:
    case TClientError::Protocol: return kExitBroken;
    case TClientError::LocalFile: return kExitLocalFile;
  }
  return kExitBroken;
}

// Holds the defaults until ParseArgs overwrites them; when an option is repeated, the last one
// wins.
struct TOptions {
  std::string Host = "localhost";
  int Port = kDefaultPort;
  std::string Account;
  bool HasAccount = false;
  int BlockSize = kDefaultBlockSize;
  // Tells a typed "--block-size 8192" from the default of the same value, so that only a typed
  // size can clash with --variant or the time command.
  bool BlockSizeGiven = false;
  // Zero means no letter was given. ParseArgs stores only letters that LoginVariantOf knows.
  char Variant = 0;
  bool UploadOnly = false;
  bool Quiet = false;
  bool Help = false;
  bool Version = false;
  int TimeoutSeconds = kDefaultTimeoutMs / 1000;
  std::string Command;
  std::vector<std::string> Operands;
};

// Accepts digits only, so a sign, a space or empty text fails. AValue is written only on success;
// leading zeros are fine, "0080" gives 80.
bool ParseInt(const std::string& AText, int AMin, int AMax, int& AValue) {
  // Nine digits give at most 999999999, which fits a 32-bit int, so the sum below cannot overflow;
  // ten digits could.
  if (AText.empty() || AText.size() > 9) return false;
  int v = 0;
  for (char c : AText) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < AMin || v > AMax) return false;
  AValue = v;
  return true;
}

// False with AError on a usage error.
bool ParseArgs(int argc, char** argv, TOptions& AOpt, std::string& AError) {
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // A lone "-" counts as a plain word. After "--" every argument does, so "upload -- -x" uploads
    // a file named "-x".
    bool isOption = !optionsEnded && arg.size() > 1 && arg[0] == '-';
    if (!isOption) {
      // The first plain word is the command and later ones are operands, whatever options stand
      // between them.
      if (AOpt.Command.empty())
        AOpt.Command = arg;
      else
        AOpt.Operands.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    std::string name = arg, value;
    bool hasValue = false;
    // Long options alone are split, at the first '=': "--host=a=b" gives the name "--host" and the
    // value "a=b". "-h=1" stays whole and ends as an unknown option.
    if (size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      hasValue = true;
    }
    // Captures by reference, so ++i moves the outer loop past the value. The next argument is
    // taken as it stands, even with a leading '-': "--account --quiet" sets the account to
    // "--quiet".
    auto takeValue = [&]() {
      if (hasValue) return true;
      if (i + 1 >= argc) {
        AError = "option " + name + " needs a value";
        return false;
      }
      value = argv[++i];
      return true;
    };
    auto noValue = [&]() {
      if (hasValue) AError = "option " + name + " takes no value";
      return !hasValue;
    };
    if (name == "-h" || name == "--help") {
      if (!noValue()) return false;
      AOpt.Help = true;
    } else if (name == "-V" || name == "--version") {
      if (!noValue()) return false;
      AOpt.Version = true;
    } else if (name == "--quiet") {
      if (!noValue()) return false;
      AOpt.Quiet = true;
    } else if (name == "--upload-only") {
      if (!noValue()) return false;
      AOpt.UploadOnly = true;
    } else if (name == "--host") {
      if (!takeValue()) return false;
      if (value.empty()) {
        AError = "--host needs a host name";
        return false;
      }
      AOpt.Host = value;
    } else if (name == "--port") {
      if (!takeValue()) return false;
      if (!ParseInt(value, 1, 65535, AOpt.Port)) {
        AError = "--port needs a number from 1 to 65535, not '" + value + "'";
        return false;
      }
    } else if (name == "--account") {
      if (!takeValue()) return false;
      AOpt.Account = value;
      AOpt.HasAccount = true;
    } else if (name == "--block-size") {
      if (!takeValue()) return false;
      // Compared as text, so atoi below sees one of three known strings and needs no error
      // handling; "0512" is refused.
      if (value != "512" && value != "1456" && value != "8192") {
        AError = "--block-size must be 512, 1456 or 8192, not '" + value + "'";
        return false;
      }
      AOpt.BlockSize = std::atoi(value.c_str());
      AOpt.BlockSizeGiven = true;
    } else if (name == "--variant") {
      if (!takeValue()) return false;
      // The length is tested first, so value[0] is read only when there is exactly one character.
      if (value.size() != 1 || !LoginVariantOf(value[0])) {
        AError = "--variant must be one of the login letters O U A E a e D N, not '" + value + "'";
        return false;
      }
      AOpt.Variant = value[0];
    } else if (name == "--timeout") {
      if (!takeValue()) return false;
      if (!ParseInt(value, 1, 86400, AOpt.TimeoutSeconds)) {
        AError = "--timeout needs a number of seconds from 1 to 86400, not '" + value + "'";
        return false;
      }
    } else {
      AError = "unknown option '" + arg + "'";
      return false;
    }
  }
  return true;
}

// Checks what the command needs and settles the login letter.
bool CheckOptions(TOptions& AOpt, char& ALetter, std::string& AError) {
  if (AOpt.Command.empty()) {
    AError = "no command given";
    return false;
  }
  if (!CommandHelp(AOpt.Command)) {
    AError = "unknown command '" + AOpt.Command + "'";
    return false;
  }
  const std::string& cmd = AOpt.Command;
  size_t operands = AOpt.Operands.size();
  if ((cmd == "login" || cmd == "time") && operands != 0) {
    AError = cmd + " takes no arguments";
    return false;
  }
  if (cmd == "upload" && operands == 0) {
    AError = "upload needs at least one FILE";
    return false;
  }
  if (cmd == "fetch" && operands != 1) {
    AError = "fetch needs exactly one DIR";
    return false;
  }
  if (!AOpt.HasAccount || AOpt.Account.empty()) {
    AError = "--account NAME is required";
    return false;
  }
  // A login letter already fixes both the block size and the delivery mode, so naming either
  // beside it could contradict it.
  if (AOpt.Variant && (AOpt.BlockSizeGiven || AOpt.UploadOnly)) {
    AError = "--variant cannot be combined with --block-size or --upload-only";
    return false;
  }
  if (cmd == "time") {
    if (AOpt.Variant && AOpt.Variant != 'a' && AOpt.Variant != 'e') {
      AError = "time needs the login letter a or e";
      return false;
    }
    if (AOpt.BlockSizeGiven && AOpt.BlockSize != 1456) {
      AError = "time logs in with 1456-byte blocks; --block-size " +
               std::to_string(AOpt.BlockSize) + " does not fit";
      return false;
    }
    // A given letter wins, then --upload-only decides between e and a. The default block size of
    // 8192 plays no part here.
    ALetter = AOpt.Variant ? AOpt.Variant : AOpt.UploadOnly ? 'e' : 'a';
    return true;
  }
  ALetter = AOpt.Variant ? AOpt.Variant : LoginLetterFor(AOpt.BlockSize, AOpt.UploadOnly, false);
  // Tested on the settled letter rather than on the flag, so an upload-only letter given with
  // --variant is refused too. The pointer is used unchecked, which relies on the letter being a
  // known one.
  if (cmd == "fetch" && LoginVariantOf(ALetter)->UploadOnly) {
    AError = "fetch needs a login with outbox delivery (no --upload-only)";
    return false;
  }
  return true;
}

// The progress bar on standard error: redrawn in place with '\r', at most ten
// times a second, and only when enabled (a terminal and no --quiet).
class TProgressBar {
 public:
  explicit TProgressBar(bool AEnabled) : FEnabled(AEnabled) {}
  // Wipes a bar still on screen on whichever path Run returns.
  ~TProgressBar() { Clear(); }

  void Update(const std::string& AName, int64_t ADone, int64_t ATotal) {
    if (!FEnabled) return;
    // std::chrono::steady_clock is monotonic, so the rate survives clock changes.
    auto now = std::chrono::steady_clock::now();
    // A new name, or a count that went backwards because the same name is sent again, starts a new
    // measurement. Resetting FLastDraw keeps the previous file's last draw from holding back this
    // first one.
    if (AName != FName || ADone < FLastDone) {
      FName = AName;
      FStart = now;
      FLastDraw = {};
    }
    // Stored before the throttle can return, so updates that are not drawn still count for the
    // backwards test.
    FLastDone = ADone;
    // The update that reaches the total skips the throttle; without that the bar could stop short
    // of full.
    if (now - FLastDraw < std::chrono::milliseconds(100) && ADone < ATotal) return;
    FLastDraw = now;
    double seconds = std::chrono::duration<double>(now - FStart).count();
    // The first update of a file has zero seconds elapsed, so the rate is shown as 0 instead of
    // dividing by nothing.
    double rate = seconds > 0.001 ? static_cast<double>(ADone) / seconds : 0;
    int width = TerminalWidth(2) - 1;  // the last column would wrap on some terminals
    std::string line = ProgressLine(AName, ADone, ATotal, rate, width);
    std::string out = "\r" + line;
    // '\r' erases nothing, so spaces cover the rest of a longer old line: after 60 characters a
    // line of 52 gets 8 spaces.
    if (line.size() < FDrawn) out += std::string(FDrawn - line.size(), ' ');
    FDrawn = line.size();
    std::fputs(out.c_str(), stderr);
    std::fflush(stderr);
  }

  // Leaves the cursor at the start of an empty line, ready for other output. With nothing drawn it
  // does nothing, so callers need not check; forgetting the name makes the next Update restart the
  // rate.
  void Clear() {
    if (!FEnabled || FDrawn == 0) return;
    std::fputs(("\r" + std::string(FDrawn, ' ') + "\r").c_str(), stderr);
    std::fflush(stderr);
    FDrawn = 0;
    FName.clear();
  }

 private:
  bool FEnabled;
  std::string FName;
  std::chrono::steady_clock::time_point FStart{}, FLastDraw{};
  int64_t FLastDone = 0;
  size_t FDrawn = 0;
};

// The bar goes first, or the message would be appended to it on the same terminal line.
int Fail(TProgressBar& ABar, const TClientStatus& AStatus) {
  ABar.Clear();
  Complain(AStatus.Message);
  return ExitFor(AStatus.Kind);
}

int Run(int argc, char** argv) {
  TOptions opt;
  std::string error;
  if (!ParseArgs(argc, argv, opt, error)) {
    Complain(error + " (see moxfclient --help)");
    return kExitUsage;
  }
  // Version and help are answered before CheckOptions, so neither needs a command or an account.
  // An error from ParseArgs still comes before both.
  if (opt.Version) {
    std::printf("moxfclient %s\n", MOXF_VERSION);
    return kExitOk;
  }
  if (opt.Help) {
    const char* text = CommandHelp(opt.Command);
    std::fputs(text ? text : kGlobalHelp, stdout);
    return kExitOk;
  }
  char letter = 0;
  if (!CheckOptions(opt, letter, error)) {
    Complain(error + " (see moxfclient --help)");
    return kExitUsage;
  }

  // Local checks first: a missing file should not cost a connection.
  TFileSystem& fs = DefaultFileSystem();
  if (opt.Command == "upload") {
    // The whole list is checked before connecting, so a bad third path means that the first two
    // are not sent either.
    for (const auto& path : opt.Operands) {
      TDirEntry entry;
      if (const TFsStatus found = fs.Stat(path, entry); !found) {
        Complain("cannot read " + path + ": " + found.Text());
        return kExitLocalFile;
      }
      if (entry.IsDir) {
        Complain("cannot upload " + path + ": a directory");
        return kExitLocalFile;
      }
    }
  } else if (opt.Command == "fetch" && !fs.DirExists(opt.Operands[0])) {
    // A target that does not exist yet is made (one level, as mkdir would).
    if (fs.Exists(opt.Operands[0]) || !fs.MakeDir(opt.Operands[0])) {
      Complain(opt.Operands[0] + " is not a directory");
      return kExitLocalFile;
    }
  }

  bool found = false;
  std::string password = GetEnv("MOXF_PASSWORD", found);
  // The prompt runs only when GetEnv did not find the variable, so scripts that set it are never
  // asked.
  if (!found && !ReadPasswordNoEcho("Password for " + opt.Account + ": ", password)) {
    Complain("no password: set MOXF_PASSWORD or run on a terminal");
    return kExitUsage;
  }

  // Descriptor 2 is standard error, where the bar is drawn; redirecting standard output alone
  // keeps the bar.
  TProgressBar bar(!opt.Quiet && IsTerminal(2));
  TMoxfClient client(fs);
  // The largest accepted timeout, 86400 seconds, gives 86400000 milliseconds, which fits an int.
  client.SetTimeoutMs(opt.TimeoutSeconds * 1000);
  TClientStatus st = client.Connect(opt.Host, opt.Port);
  if (!st.Ok()) return Fail(bar, st);
  TLoginResult login = client.Login(letter, opt.Account, password);
  if (!login.Status.Ok()) return Fail(bar, login.Status);

  if (opt.Command == "login") {
    if (!opt.Quiet) {
      // A login alone fetches nothing: the outbox waits for "fetch".
      std::printf("login accepted: account %s, block size %d%s\n", Shown(opt.Account).c_str(),
                  client.BlockSize(), client.UploadOnly() ? ", upload only" : "");
      if (login.Outcome == TLoginOutcome::TimeStamp)
        std::printf("time %s\n", FormatStamp(login.Stamp).c_str());
    }
  } else if (opt.Command == "time") {
    // A login can succeed without carrying a stamp. For this command that is a failure, and it
    // exits with status 6.
    if (login.Outcome != TLoginOutcome::TimeStamp)
      return Fail(bar, {TClientError::Protocol, "the server answered without a time stamp"});
    // Printed even with --quiet, because the time is the result of the command and not a summary.
    std::printf("%s\n", FormatStamp(login.Stamp).c_str());
  } else if (opt.Command == "upload") {
    auto progress = [&](const std::string& AName, int64_t ADone, int64_t ATotal) {
      bar.Update(AName, ADone, ATotal);
    };
    for (const auto& path : opt.Operands) {
      TUploadResult r = client.Upload(path, "", progress);
      // The first failure ends the loop: files already sent keep their printed lines, and later
      // ones are not tried.
      if (!r.Status.Ok()) return Fail(bar, r.Status);
      // Standard output may share the terminal with the bar, so the bar is wiped before the result
      // line is printed.
      bar.Clear();
      if (!opt.Quiet) {
        std::printf("uploaded %s (%lld bytes)\n", Shown(r.ServerName).c_str(),
                    static_cast<long long>(r.Confirmed));
        // Piped output is usually buffered in blocks; flushing shows each line as its file
        // finishes and before the next bar is drawn.
        std::fflush(stdout);
      }
    }
  } else if (opt.Command == "fetch") {
    auto progress = [&](const std::string& AName, int64_t ADone, int64_t ATotal) {
      bar.Update(AName, ADone, ATotal);
    };
    // Reports files as Fetch hands them over, so those stored before a later failure have already
    // been listed when Fail runs.
    auto onFile = [&](const TFetchedFile& AFile) {
      bar.Clear();
      if (opt.Quiet) return;
      std::printf("fetched %s (%lld bytes) -> %s\n", Shown(SanitizeName(AFile.Announced)).c_str(),
                  static_cast<long long>(AFile.Bytes), Shown(AFile.Path).c_str());
      std::fflush(stdout);
    };
    TFetchResult r = client.Fetch(opt.Operands[0], progress, onFile);
    if (!r.Status.Ok()) return Fail(bar, r.Status);
    if (r.Files.empty() && !opt.Quiet) std::printf("nothing to fetch\n");
  }
  client.Close();
  return kExitOk;
}

}  // namespace
}  // namespace moxf

int main(int argc, char** argv) { return moxf::Run(argc, argv); }
