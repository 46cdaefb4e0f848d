#include "testing/nginx/nginx_server.h"
#include "testing/process/process.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "testing/redis/redis_server.h"

namespace vantrel::testing::nginx {
namespace {

constexpr auto kPoll = std::chrono::milliseconds(20);
constexpr auto kStartDeadline = std::chrono::seconds(15);
constexpr auto kStopDeadline = std::chrono::seconds(5);

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::string Binary() {
  const char* env = std::getenv("NGINX");
  if (env != nullptr && *env != '\0') return env;
  if (::access("/usr/sbin/nginx", X_OK) == 0) return "/usr/sbin/nginx";
  return "nginx";
}

Nginx::Nginx(const std::string& http_block) {
  dir_ = process::MakeTempDir("vantrel-nginx");
  if (dir_.empty()) {
    error_ = std::string("mkdtemp: ") + std::strerror(errno);
    return;
  }
  // A port found free may be taken before nginx binds it: then nginx exits at once, and
  // another port is tried.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    error_.clear();
    if (Start(http_block) != process::ServerStart::kExited) return;
    if (ErrorLog().find("Address already in use") == std::string::npos) return;
  }
}

process::ServerStart Nginx::Start(const std::string& http_block) {
  port_ = testing::redis::FreePort();
  const std::string d = dir_;
  std::ostringstream conf;
  conf << "daemon off;\n"
       << "master_process off;\n"
       << "worker_processes 1;\n"
       << "pid " << d << "/nginx.pid;\n"
       << "error_log " << d << "/error.log info;\n"
       << "events { worker_connections 512; }\n"
       << "http {\n"
       << "  access_log " << d << "/access.log;\n"
       << "  client_body_temp_path " << d << "/client_body;\n"
       << "  proxy_temp_path " << d << "/proxy;\n"
       << "  fastcgi_temp_path " << d << "/fastcgi;\n"
       << "  uwsgi_temp_path " << d << "/uwsgi;\n"
       << "  scgi_temp_path " << d << "/scgi;\n"
       << ReplaceAll(ReplaceAll(http_block, "@PORT@", std::to_string(port_)), "@DIR@", d) << "\n"
       << "}\n";
  const std::string conf_path = d + "/nginx.conf";
  {
    std::ofstream f(conf_path);
    f << conf.str();
    if (!f) {
      error_ = "cannot write " + conf_path;
      return process::ServerStart::kTimedOut;
    }
  }

  const std::string out_path = d + "/output.log";
  const pid_t pid = process::SpawnServer({Binary(), "-c", conf_path, "-p", d + "/", "-e", d + "/error.log"}, "", out_path);
  if (pid < 0) {
    error_ = "cannot start " + Binary() + ": " + std::strerror(errno);
    return process::ServerStart::kTimedOut;
  }
  pid_ = pid;

  const process::ServerStart start =
      process::WaitUntilServing(&pid_, [this] { return Accepts(port_); }, kStartDeadline, kPoll);
  switch (start) {
    case process::ServerStart::kServing:
      break;
    case process::ServerStart::kExited:
      error_ = "nginx exited at start: " + process::Tail(ErrorLog(), 2000);
      break;
    case process::ServerStart::kTimedOut:
      Stop();
      error_ = "nginx did not accept connections in time: " + process::Tail(ErrorLog(), 2000);
      break;
  }
  return start;
}

Nginx::~Nginx() {
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string Nginx::addr() const { return "127.0.0.1:" + std::to_string(port_); }

std::string Nginx::ErrorLog() const {
  std::string text;
  for (const char* name : {"/output.log", "/error.log"}) {
    std::ifstream f(dir_ + name);
    std::stringstream ss;
    ss << f.rdbuf();
    text += ss.str();
  }
  return text;
}

bool Nginx::Stop() {
  // SIGTERM is nginx's fast shutdown; a process that does not end in time is killed.
  return process::StopServer(&pid_, kStopDeadline, kPoll);
}

}  // namespace vantrel::testing::nginx
