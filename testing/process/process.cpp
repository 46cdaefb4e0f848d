/*
 * Runs a program as a child process whose output goes to files in a temporary directory of its
 * own. The Process constructor forks and executes, Wait polls for the exit and keeps the status,
 * and the output methods read the files, also while the child runs. A status_ below zero means the
 * child hasn't been reaped, and Signal and the destructor rely on that.
 */
#include "testing/process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace vantrel::testing::process {

namespace {

std::string TestDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-test.XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern then holds the real path. Failure gives "",
  // which the callers check for.
  if (mkdtemp(pattern.data()) == nullptr) return "";
  return pattern;
}

}  // namespace

// Resolved once per process, so later changes of the variable have no effect. Without it, a test
// at /b/test finds /b/vantrel.
const std::string& ServiceBinary() {
  static const std::string binary = [] {
    if (const char* env = std::getenv("VANTREL_BINARY"); env != nullptr && *env != '\0') return std::string(env);
    std::error_code ec;
    return (std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / "vantrel").string();
  }();
  return binary;
}

// A file that can't be opened reads as "".
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

Process::Process(std::vector<std::string> argv, std::map<std::string, std::string> env) : dir_(TestDir()) {
  if (dir_.empty() || argv.empty()) return;

  std::map<std::string, std::string> all;
  for (char** e = environ; *e != nullptr; ++e) {
    // Split at the first '=' only: "A=b=c" gives key "A" and value "b=c". Entries from env then
    // replace inherited ones of the same name.
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : env) all[k] = v;
  std::vector<std::string> envStrings;
  for (auto& [k, v] : all) envStrings.push_back(k + "=" + v);

  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::vector<char*> args, envp;
  // These pointers refer into argv and envStrings, which must not change until execve.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string out = dir_ + "/stdout", err = dir_ + "/stderr";

  pid_t pid = fork();
  if (pid == 0) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0) _exit(127);
    dup2(o, 1);
    dup2(e, 2);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    // The test may block signals for its own threads; the child starts with none blocked.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // An ignored signal stays ignored across exec: a runner that ignores SIGPIPE would hide
    // whether the binary sets up its own handling.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, nullptr);
    // execve doesn't search PATH, so argv[0] must be a path. It returns only on failure, and _exit
    // then skips the exit handlers and stdio buffers copied from the parent. Wait reports such a
    // child as 127.
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  // A failed fork stores -1, which makes Signal, Wait and the destructor leave the process alone.
  pid_ = pid;
}

Process::~Process() {
  if (pid_ > 0 && status_ < 0) {
    // Reaping comes before the directory is removed, so the child can no longer write there.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

void Process::Signal(int sig) const {
  // Once the child is reaped, its pid may belong to another process.
  if (pid_ > 0 && status_ < 0) kill(pid_, sig);
}

int Process::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  if (status_ >= 0) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Exit code 3 gives 3, while death by SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    // Checked after waitpid, so even a zero timeout polls once. After -1 for a timeout, Wait can
    // be called again.
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string Process::Stdout() const { return ReadFile(dir_ + "/stdout"); }
std::string Process::Stderr() const { return ReadFile(dir_ + "/stderr"); }

bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Both files are reread from the start, so text printed before the call counts too.
    if (Stdout().find(text) != std::string::npos || Stderr().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TempDir::TempDir() : path_(TestDir()) {}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  std::string p = path_ + "/" + name;
  // Lets name contain subdirectories, such as "conf/a.json".
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

}  // namespace vantrel::testing::process
