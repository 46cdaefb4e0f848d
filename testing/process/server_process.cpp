/*
 * Runs other programs as child processes and puts a deadline on the waits for them. Both kinds of
 * use share the same helpers: Spawn starts the child with its output going to a file, Reaped polls
 * for its end, and KillAndReap ends it by force. ServerProcess keeps a long-lived child, whose
 * starts all pass through Launch, while RunCommand runs one program to its end inside a temporary
 * folder. pid_ is above 0 only while a child has not been reaped; each path that reaps one resets
 * it, so a later signal cannot hit a reused PID.
 */
#include "testing/process/server_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

namespace vantrel::testing::process {
namespace {

using Clock = std::chrono::steady_clock;

// How much of the end of a log an error text carries.
constexpr size_t kLogTail = 2000;

std::string Tail(const std::string& text) {
  return text.size() <= kLogTail ? text : text.substr(text.size() - kLogTail);
}

bool HasAddressInUse(std::string log) {
  // redis-server and nginx write "Address", Prometheus (Go) "address".
  std::transform(log.begin(), log.end(), log.begin(), [](unsigned char c) { return std::tolower(c); });
  return log.find("address already in use") != std::string::npos;
}

// Starts args[0], looked up on PATH: standard input from in_path, standard output and error
// appended to out_path, killed when the thread that started it ends. Gives the PID, or -1
// with errno set. Everything the child touches is prepared before fork: it only execs.
pid_t Spawn(const std::vector<std::string>& args, const std::string& in_path, const std::string& out_path) {
  // Callers build their error text from errno, so this refusal has to set it like a failed system
  // call would.
  if (args.empty()) {
    errno = EINVAL;
    return -1;
  }
  // The pointers borrow from args, which outlives the exec. Building the array here matters
  // because another thread may hold the allocator's lock at the moment of fork, and the child
  // could then hang on an allocation.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Close-on-exec keeps these two descriptors out of the new program; the dup2 copies on 0, 1 and
  // 2 lose the flag and stay open.
  const int in = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (in < 0 || out < 0) {
    // The close calls may overwrite errno, and the caller needs the reason open failed.
    const int saved = errno;
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    errno = saved;
    return -1;
  }
  const pid_t parent = ::getpid();
  // Only a failed fork is reported as -1. A program that cannot be executed still gives a PID, and
  // its child then ends with status 127, which Launch sees as an early exit.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have gone between fork and prctl: then nothing would ever kill us.
    if (::getppid() != parent) ::_exit(126);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  const int saved = errno;
  ::close(in);
  ::close(out);
  errno = saved;
  return pid;
}

// Waits for the child until deadline: true with its wait status when it ended (it is reaped).
bool Reaped(pid_t pid, Clock::time_point deadline, std::chrono::milliseconds poll, int* status) {
  // The child is looked at before the clock, so even a deadline already past gets one check.
  // waitpid gives 0 while the child runs, which counts as not ended.
  while (true) {
    if (::waitpid(pid, status, WNOHANG) == pid) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
}

// The wait has no deadline because SIGKILL cannot be caught or ignored. An interrupted wait is
// repeated, otherwise the child would stay a zombie.
void KillAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

// Gives -1 when a socket call fails. Nothing reserves the port once the socket is closed, so
// callers must cope with somebody else taking it.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

ServerProcess::ServerProcess(std::string name, Timing timing) : name_(std::move(name)), timing_(timing) {
  // This error is permanent: Launch returns before it clears error_ when the folder is missing.
  if (dir_.path().empty()) error_ = "cannot make a temporary folder for " + name_ + ": " + std::strerror(errno);
}

ServerProcess::~ServerProcess() { Stop(); }

std::string ServerProcess::Log() const { return ReadFile(dir_.path() + "/output.log"); }

ServerProcess::Started ServerProcess::Launch(const std::vector<std::string>& args,
                                             const std::function<bool()>& serving) {
  if (dir_.path().empty()) return Started::kTimedOut;  // error_ already tells why
  // A second start replaces the running server, so one object has at most one child.
  Stop();
  error_.clear();
  pid_ = Spawn(args, "/dev/null", dir_.path() + "/output.log");
  if (pid_ < 0) {
    error_ = "cannot start " + name_ + ": " + std::strerror(errno);
    return Started::kTimedOut;
  }
  const auto deadline = Clock::now() + timing_.start;
  // serving runs on this thread and its own time counts, so a slow probe can carry the start past
  // its deadline.
  while (!serving()) {
    int status = 0;
    // Checking for an exit in each round reports a server that dies at start at once, not after
    // the whole start time.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      error_ = name_ + " exited at start: " + Tail(Log());
      return Started::kExited;
    }
    if (Clock::now() >= deadline) {
      // Stopping before the log is read lets the error text include what the server writes while
      // it shuts down.
      Stop();
      error_ = name_ + " did not serve within " + std::to_string(timing_.start.count()) + " ms: " + Tail(Log());
      return Started::kTimedOut;
    }
    std::this_thread::sleep_for(timing_.poll);
  }
  return Started::kServing;
}

bool ServerProcess::Start(const std::vector<std::string>& args, const std::function<bool()>& serving) {
  return Launch(args, serving) == Started::kServing;
}

bool ServerProcess::StartOnFreePort(const std::function<std::vector<std::string>(int port)>& command,
                                    const std::function<bool()>& serving) {
  for (int attempt = 1; attempt <= 3; ++attempt) {
    // port_ is set before command and serving run, so both may read port().
    port_ = FreePort();
    const Started started = Launch(command(port_), serving);
    if (started != Started::kExited || !HasAddressInUse(Log())) return started == Started::kServing;
  }
  return false;
}

bool ServerProcess::Stop() {
  if (pid_ <= 0) return false;
  ::kill(pid_, SIGTERM);
  // A server held by SIGSTOP acts on SIGTERM only once it runs again.
  ::kill(pid_, SIGCONT);
  int status = 0;
  // The polite wait comes first; KillAndReap runs only when the stop time has passed, so the child
  // is reaped either way.
  if (!Reaped(pid_, Clock::now() + timing_.stop, timing_.poll, &status)) KillAndReap(pid_);
  pid_ = -1;
  return true;
}

bool ServerProcess::Kill() {
  if (pid_ <= 0) return false;
  KillAndReap(pid_);
  pid_ = -1;
  return true;
}

// The check on pid_ is essential: kill with -1 would signal every process this user may signal.
bool ServerProcess::Signal(int sig) const { return pid_ > 0 && ::kill(pid_, sig) == 0; }

CommandRun RunCommand(const std::vector<std::string>& args, const std::string& input,
                      std::chrono::milliseconds timeout) {
  CommandRun run;
  const TempDir dir;
  if (dir.path().empty()) {
    run.output = std::string("cannot make a temporary folder: ") + std::strerror(errno);
    return run;
  }
  const std::string in_path = dir.Write("input", input);
  const std::string out_path = dir.path() + "/output";
  const pid_t pid = Spawn(args, in_path, out_path);
  if (pid < 0) {
    run.output = "cannot start " + (args.empty() ? std::string("nothing") : args[0]) + ": " + std::strerror(errno);
    return run;
  }
  int status = 0;
  if (Reaped(pid, Clock::now() + timeout, std::chrono::milliseconds(20), &status)) {
    // A child ended by a signal has no exit status of its own, so SIGKILL (9) reads as 137.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.output = ReadFile(out_path);
  } else {
    KillAndReap(pid);
    // status stays -1 here, and the output written so far is kept. It must be read before dir goes
    // out of scope and removes the file.
    run.output = ReadFile(out_path) + "\n(did not end within " + std::to_string(timeout.count()) + " ms)";
  }
  return run;
}

}  // namespace vantrel::testing::process
