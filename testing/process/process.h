#pragma once

// A child process for tests that run the real binary: its standard output and standard error
// go to files in a temporary directory, so a test can read them while it runs and after it
// ended. The destructor kills a child that is still running and waits for it.
//
//   testing::process::Process p({binary, "-c", path}, {{"LOG.LEVEL", "5"}});
//   ASSERT_TRUE(p.WaitForOutput("服务启动", 10s));
//   p.Signal(SIGTERM);
//   auto status = p.Wait(10s);   // exit status, or -1 when it did not end in time

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace vantrel::testing::process {

class Process {
 public:
  // argv[0] is the program's path. env adds to (or replaces in) the test's own environment.
  Process(std::vector<std::string> argv, std::map<std::string, std::string> env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  void Signal(int sig) const;
  // The exit status (128 + signal number for a killed child), or -1 on time-out.
  int Wait(std::chrono::milliseconds timeout);

  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until standard output or standard error holds text.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const;

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string dir_;
};

// A temporary directory removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  // Writes a file under the directory and gives its full path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// The vantrel binary under test: $VANTREL_BINARY, or "vantrel" beside the running test.
const std::string& ServiceBinary();

// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace vantrel::testing::process
