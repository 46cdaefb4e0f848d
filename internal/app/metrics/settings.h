#pragma once

// What the metrics endpoint is started with: the address and time bounds read from the
// environment, and the probes the running service answers. Start-up reads these before
// anything connects, so a bad address costs no connection attempt.

#include <chrono>
#include <functional>
#include <string>

#include "service/errors/error.h"

namespace vantrel::app::metrics {

// "host:port" split: host is a name, an IPv4 address or a bracketed IPv6 address, empty for
// every interface; port a decimal number from 1 to 65535.
struct ListenAddress {
  std::string host;  // brackets removed; "0.0.0.0" when the text gave none
  int port = 0;
};
errors::Result<ListenAddress> ParseListenAddress(const std::string& text);

// What the probes ask the running service, on the server's readiness thread, one check at a
// time and at most once per readiness interval, whatever the number of requests.
struct Probes {
  // The gRPC channel to the gateway is READY now.
  std::function<bool()> gatewayConnected;
  // PING through the service's Redis client, given up after bound. The caller makes the
  // bounded context from its own root.
  std::function<errors::Error(std::chrono::milliseconds bound)> redisPing;
};

struct ServerOptions {
  ListenAddress address;
  // How recent the gateway's last good answer must be for /readyz.
  std::chrono::milliseconds gatewayWindow{30000};
  // How long /readyz waits for Redis's PONG.
  std::chrono::milliseconds redisBound{1000};
  // How long one check's answer serves every /readyz, counted from the check's start. It is
  // what keeps a flood of probes off Redis. 0 checks again for each request that does not
  // arrive while a check runs (for tests of what readiness follows).
  std::chrono::milliseconds readinessInterval{1000};
};

// From the environment: VANTREL_METRICS_ADDRESS (unset or empty: not enabled, no error), and
// VANTREL_METRICS_GATEWAY_WINDOW (seconds, decimals allowed; for tests, which cannot wait out
// the 30 s of the default). A value that does not parse is an error.
struct EnvironmentSettings {
  bool enabled = false;
  ServerOptions options;
};
errors::Result<EnvironmentSettings> SettingsFromEnvironment();

}  // namespace vantrel::app::metrics
