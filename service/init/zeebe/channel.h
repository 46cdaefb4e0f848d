#pragma once

#include <chrono>
#include <memory>

#include "service/errors/error.h"
#include "service/init/zeebe/settings.h"

namespace grpc {
class Channel;
}

namespace vantrel::zeebe {

// The largest message the client accepts: activation batches carry whole variable
// documents, which may be far beyond gRPC's 4 MiB default. Twice the largest job the worker
// runs, so a job over that limit is still read, named in the log and failed, and the stream
// that brought it goes on with the jobs behind it. A message over this ends its call with
// RESOURCE_EXHAUSTED, and the warning of the call's end gives its size.
inline constexpr int kMaxReceiveMessageBytes = static_cast<int>(2 * kMaxJobBytes);

// The channel's reconnect back-off while the gateway cannot be reached: one second (gRPC
// adds up to a fifth either way). An activation made while the channel waits fails at once,
// so a returned gateway is found by the first poll after the channel is connected again:
// within this back-off, two backup polls and the poller's back-off (poller.h, at most 1.76 s)
// of the gateway's return, about 5 s at worst and 2 to 4 s as a rule.
inline constexpr std::chrono::milliseconds kReconnectBackoffInitial{1000};
inline constexpr std::chrono::milliseconds kReconnectBackoffMax{1000};
// How often gRPC looks at a channel's connection attempts while no call is in progress.
inline constexpr std::chrono::milliseconds kBackupPollInterval{500};
// How long one connection attempt may take. gRPC reads it from the argument named
// MIN_RECONNECT_BACKOFF; a TLS handshake over a slow link needs more than the back-off.
inline constexpr std::chrono::milliseconds kConnectTimeout{5000};

// The receive window of each call on the channel. With gRPC's defaults (64 KiB, grown by
// bandwidth probes to megabytes) a job stream that the worker stops reading, because it is
// full, still takes hundreds of pushed jobs into its buffers before the gateway sees it
// stalled; those jobs then wait there. Bounded to 8 KiB, the gateway sees it within a few
// jobs of a kilobyte or two. A read in progress still opens the window to the whole message
// it reads, so an activation answer of any size costs at most one more round trip. The
// window updates cost CPU: 1 KiB cost about a seventh more per job than 64 KiB in e2e_bench
// --stream at 500 jobs/s, 8 KiB about half of that.
inline constexpr int kStreamWindowBytes = 8192;

// Builds the channel to the gateway without connecting: plaintext or TLS (1.2 or newer)
// with the system roots or the CA file, keep-alive pings, the receive limit.
errors::Result<std::shared_ptr<grpc::Channel>> MakeChannel(const ClientSettings& settings);

}  // namespace vantrel::zeebe
