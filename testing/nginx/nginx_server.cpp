/*
 * Runs nginx on a configuration built around the test's http block. The constructor hands
 * ServerProcess two callbacks: one writes the configuration for a given port and returns the
 * command line, the other tells whether that port accepts connections yet. From then on the
 * process, its folder and its log belong to server_, and stopping and reloading go through it.
 */
#include "testing/nginx/nginx_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>

namespace vantrel::testing::nginx {
namespace {

using namespace std::chrono_literals;
constexpr process::ServerProcess::Timing kTiming{15s, 5s, 20ms};

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  // The search goes on after the inserted text, so a replacement that itself contains the marker
  // is not replaced again and the loop ends.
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
  // An empty NGINX counts as not set.
  if (env != nullptr && *env != '\0') return env;
  if (::access("/usr/sbin/nginx", X_OK) == 0) return "/usr/sbin/nginx";
  return "nginx";
}

Nginx::Nginx(const std::string& http_block, Processes processes)
    : processes_(processes), server_("nginx", kTiming) {
  // Without a usable server_ there is nothing to start; ok() and error() report its state.
  if (!server_.ok()) return;
  server_.StartOnFreePort([&](int port) { return Configure(http_block, port); },
                          [this] { return Accepts(server_.port()); });
}

// "daemon off" keeps nginx in the process that was started, so the signals sent by Stop and Reload
// reach it. The temporary paths are set one by one because the built-in defaults may lie outside
// the folder.
std::vector<std::string> Nginx::Configure(const std::string& http_block, int port) const {
  const std::string& d = server_.dir();
  const std::string conf_path = d + "/nginx.conf";
  // Its error log goes to standard error, into the fixture's log, from the first line on.
  std::ofstream(conf_path) << "daemon off;\n"
                           << (processes_ == Processes::kMasterAndWorker ? "master_process on;\n" : "master_process off;\n")
                           << "worker_processes 1;\n"
                           << "pid " << d << "/nginx.pid;\n"
                           << "error_log stderr info;\n"
                           << "events { worker_connections 512; }\n"
                           << "http {\n"
                           << "  access_log " << d << "/access.log;\n"
                           << "  client_body_temp_path " << d << "/client_body;\n"
                           << "  proxy_temp_path " << d << "/proxy;\n"
                           << "  fastcgi_temp_path " << d << "/fastcgi;\n"
                           << "  uwsgi_temp_path " << d << "/uwsgi;\n"
                           << "  scgi_temp_path " << d << "/scgi;\n"
                           << ReplaceAll(ReplaceAll(http_block, "@PORT@", std::to_string(port)), "@DIR@", d) << "\n"
                           << "}\n";
  // -p makes relative paths resolve inside the folder, and -e covers messages written before the
  // configuration's own error_log is read.
  return {Binary(), "-c", conf_path, "-p", d + "/", "-e", "stderr"};
}

std::string Nginx::addr() const { return "127.0.0.1:" + std::to_string(port()); }

// SIGTERM is nginx's fast shutdown; a process that does not end in time is killed.
bool Nginx::Stop() { return server_.Stop(); }

// nginx reads the nginx.conf that Configure wrote in dir(), so a test that wants a change edits
// that file first.
bool Nginx::Reload() { return server_.Signal(SIGHUP); }

}  // namespace vantrel::testing::nginx
