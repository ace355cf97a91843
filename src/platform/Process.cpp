// RunProcess: posix_spawn in a process group of its own, so that a time-out
// kills what the program started too.
#include "platform/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

// Runs one program to its end while collecting its standard error through a pipe. The calling
// thread alternates between a non-blocking waitpid and a short poll of the pipe, so that it
// notices output, exit, the time limit and a stop request without a second thread. After the loop
// the child has been reaped, what is left in the pipe is read, and the wait status is turned into
// the result.
extern char** environ;

namespace moxf {

TProcessResult RunProcess(const std::vector<std::string>& AArgv, int ATimeoutMs,
                          size_t AMaxStdErr, const TProcessStop* AStop) {
  TProcessResult r;
  if (AArgv.empty()) {
    r.Error = "no program";
    return r;
  }
  int err[2];
  // Close-on-exec keeps both ends out of programs that other threads start meanwhile; the copy
  // made on descriptor 2 does not carry the flag.
  if (::pipe2(err, O_CLOEXEC) != 0) {
    r.Error = std::strerror(errno);
    return r;
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // Client sockets and open uploads stay with the server.
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  ::posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr, &none);  // the server's threads block signals
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                        POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv;
  // The pointers refer to AArgv's own strings, which outlive the call.
  for (const auto& a : AArgv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // The first argument is used as a path; PATH is not searched.
  int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  ::close(err[1]);
  // posix_spawn returns its error number, so errno is not consulted.
  if (rc != 0) {
    ::close(err[0]);
    r.Error = std::strerror(rc);
    return r;
  }
  r.Started = true;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(ATimeoutMs);
  bool open = true;
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const bool stopped = AStop && AStop->Stopped();
    // When both hold at once, the result says Stopped, not TimedOut.
    if (left.count() <= 0 || stopped) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      (stopped ? r.Stopped : r.TimedOut) = true;
      break;
    }
    // At end of file poll would return at once each time and the loop would spin.
    if (!open) {
      // Its standard error is closed: wait for the end in short steps.
      ::usleep(static_cast<useconds_t>(std::min<long long>(left.count(), 10) * 1000));
      continue;
    }
    pollfd p{err[0], POLLIN, 0};
    // At most 100 ms, so that an exit or a stop is noticed while the program writes nothing.
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
    if (n > 0) {
      char buf[1024];
      ssize_t got = ::read(err[0], buf, sizeof buf);
      if (got > 0) {
        // With a limit of 4096 and 4000 bytes kept, a read of 1024 adds 96. The rest is read and
        // dropped, so that a full pipe does not block the program.
        size_t room = AMaxStdErr > r.StdErr.size() ? AMaxStdErr - r.StdErr.size() : 0;
        r.StdErr.append(buf, std::min(room, static_cast<size_t>(got)));
      } else if (got == 0) {
        open = false;
      }
    }
  }
  // What it wrote just before its end; a child it left behind cannot hold us.
  for (pollfd p{err[0], POLLIN, 0}; open && ::poll(&p, 1, 0) > 0;) {
    char buf[1024];
    ssize_t got = ::read(err[0], buf, sizeof buf);
    if (got <= 0) break;
    size_t room = AMaxStdErr > r.StdErr.size() ? AMaxStdErr - r.StdErr.size() : 0;
    r.StdErr.append(buf, std::min(room, static_cast<size_t>(got)));
  }
  ::close(err[0]);
  // After a kill of ours ExitStatus stays -1 and Signal 0.
  if (!r.TimedOut && !r.Stopped) {
    if (WIFEXITED(status)) r.ExitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.Signal = WTERMSIG(status);
  }
  return r;
}

}  // namespace moxf
