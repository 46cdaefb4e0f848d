#pragma once

#include <memory>

#include "service/errors/error.h"
#include "service/init/zeebe/settings.h"

namespace grpc {
class Channel;
}

namespace zeebe {

// The largest message the client accepts: activation batches carry whole variable
// documents, which may be far beyond gRPC's 4 MiB default.
inline constexpr int kMaxReceiveMessageBytes = 64 * 1024 * 1024;

// Builds the channel to the gateway without connecting: plaintext or TLS (1.2 or newer)
// with the system roots or the CA file, keep-alive pings, the receive limit.
errors::Result<std::shared_ptr<grpc::Channel>> MakeChannel(const ClientSettings& settings);

}  // namespace zeebe
