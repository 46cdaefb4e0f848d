#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "service/errors/error.h"

namespace vantrel::logger {

// Output is where a logger writes its lines: standard error, standard output or a file
// opened for appending. Write and Close are called by Logger under its lock only, so an
// Output needs no lock of its own. A closed output refuses writes instead of touching a
// descriptor number the process may have reused.
class Output {
 public:
  static std::shared_ptr<Output> Stderr();
  static std::shared_ptr<Output> Stdout();
  // Opens path write-only in append mode, creating it with mode 0666 before the umask;
  // an existing file is never truncated.
  static errors::Result<std::shared_ptr<Output>> OpenAppend(const std::string& path);

  Output(int fd, std::string name, bool owned) : fd_(fd), name_(std::move(name)), owned_(owned) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output();

  // Writes all of line or reports why not ("write <name>: <reason>").
  errors::Error Write(std::string_view line);
  // Closes an owned descriptor once; later writes fail with "file already closed".
  void Close();

  const std::string& name() const { return name_; }

 private:
  int fd_;
  std::string name_;
  bool owned_;
  bool closed_ = false;
};

}  // namespace vantrel::logger
