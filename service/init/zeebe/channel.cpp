#include "service/init/zeebe/channel.h"

#include <absl/synchronization/mutex.h>
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "service/errors/errors.h"
#include "service/util/truststore/truststore.h"

namespace vantrel::zeebe {

namespace {

errors::Result<std::string> ReadCaFile(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    return {{}, errors::Prefix(fmt::format("expected to find CA certificate but no such file at '{}'", path),
                                errors::New("file not found"))};
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  if (!in && !in.eof()) return {{}, errors::New(fmt::format("cannot read CA certificate '{}'", path))};
  std::string pem = out.str();
  if (pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return {{}, errors::New(fmt::format("CA certificate '{}' holds no PEM certificate", path))};
  }
  return {std::move(pem), {}};
}

// Without a call in progress no thread of ours polls the channel's sockets, and gRPC sees a
// connection attempt succeed or fail only at its backup poll: every 5 s by default, which
// comes on top of the reconnect back-off. gRPC reads the interval from the environment when
// it initialises, which in this service happens with the first channel, built on the main
// thread during start-up. An operator's own setting is kept.
void ShortenBackupPoll() {
  static std::once_flag once;
  std::call_once(once, [] {
    const std::string ms = std::to_string(kBackupPollInterval.count());
    setenv("GRPC_CLIENT_CHANNEL_BACKUP_POLL_INTERVAL_MS", ms.c_str(), /*overwrite=*/0);
  });
}

// Debian builds abseil without NDEBUG, so every absl::Mutex that gRPC takes also feeds the
// deadlock detector: a lock-order graph kept under one global lock, with a stack trace taken
// per new lock. That is a debugging aid for abseil's own users, and it costs this service about
// a twentieth of its CPU per activation call (zeebe_bench). Done before the first channel,
// while no gRPC thread runs yet.
void IgnoreMutexDeadlockCycles() {
  static std::once_flag once;
  std::call_once(once, [] { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); });
}

}  // namespace

errors::Result<std::shared_ptr<grpc::Channel>> MakeChannel(const ClientSettings& settings) {
  ShortenBackupPoll();
  IgnoreMutexDeadlockCycles();
  grpc::ChannelArguments args;
  args.SetUserAgentPrefix("vantrel");
  args.SetMaxReceiveMessageSize(kMaxReceiveMessageBytes);
  args.SetInt(GRPC_ARG_MAX_METADATA_SIZE, 16 * 1024);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(settings.keepAlive.count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 20000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  // gRPC's own reconnect back-off grows by 1.6 up to two minutes, so after a long outage
  // the worker would not notice the gateway's return for that long. The poller paces its
  // own retries; the channel only has to be connected again within a few seconds.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, static_cast<int>(kReconnectBackoffInitial.count()));
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, static_cast<int>(kReconnectBackoffMax.count()));
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, static_cast<int>(kConnectTimeout.count()));
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, kStreamWindowBytes);

  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (settings.plaintext) {
    creds = grpc::InsecureChannelCredentials();
  } else {
    grpc::SslCredentialsOptions opts;
    auto pem = settings.caCertificatePath.empty() ? truststore::PemRoots(settings.trust)
                                                  : ReadCaFile(settings.caCertificatePath);
    if (pem.err) return {nullptr, pem.err};
    // Empty: a host without a system bundle, where gRPC's own roots are all there is.
    if (!pem.value.empty()) opts.pem_root_certs = std::move(pem.value);
    creds = grpc::SslCredentials(opts);
  }
  if (!creds) return {nullptr, errors::New("cannot build the gateway connection's credentials")};
  return {grpc::CreateCustomChannel(settings.address, creds, args), {}};
}

}  // namespace vantrel::zeebe
