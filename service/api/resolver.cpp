/*
 * Turns a host and port into an address list, first by a purely numeric parse and otherwise
 * through glibc's getaddrinfo_a, polled in short waits until it ends, the deadline runs out or the
 * context is cancelled. A lookup that cannot be cancelled on giving up is parked in a global list
 * guarded by a mutex. Each call that gets past the numeric parse sweeps that list before starting
 * its own lookup.
 */
#include "service/api/resolver.h"

#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "service/errors/errors.h"

namespace vantrel::api::wire {

namespace {

// One asynchronous lookup: glibc holds pointers into it until the lookup has finished.
struct Lookup {
  // cb is given raw pointers into host, port and hints, so a Lookup must keep its address; moving
  // the unique_ptr that owns it does not move the object.
  std::string host;
  std::string port;
  addrinfo hints{};
  gaicb cb{};
};

// Lookups given up before they finished; freed once glibc is done with them.
std::mutex g_abandoned_mu;
std::vector<std::unique_ptr<Lookup>> g_abandoned;  // guarded by g_abandoned_mu

void FreeFinished() {
  std::lock_guard lock(g_abandoned_mu);
  auto done = std::remove_if(g_abandoned.begin(), g_abandoned.end(), [](const std::unique_ptr<Lookup>& l) {
    if (gai_error(&l->cb) == EAI_INPROGRESS) return false;
    if (l->cb.ar_result != nullptr) freeaddrinfo(l->cb.ar_result);
    return true;
  });
  g_abandoned.erase(done, g_abandoned.end());
}

void Abandon(std::unique_ptr<Lookup> lookup) {
  // Three outcomes: cancelled, so the lookup is freed on return; already done, so its result list
  // must be freed first; otherwise glibc still uses the memory and it has to be parked.
  const int rc = gai_cancel(&lookup->cb);
  if (rc == EAI_CANCELED) return;
  if (rc == EAI_ALLDONE) {
    if (lookup->cb.ar_result != nullptr) freeaddrinfo(lookup->cb.ar_result);
    return;
  }
  std::lock_guard lock(g_abandoned_mu);
  g_abandoned.push_back(std::move(lookup));
}

errors::Error NotResolved(const std::string& host) { return errors::TransportError("Could not resolve host: " + host); }

}  // namespace

errors::Error Resolve(const std::string& host, const std::string& port, const Deadline& dl,
                      const context::Context* ctx, addrinfo** out) {
  *out = nullptr;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, out) == 0 && *out != nullptr) return {};
  *out = nullptr;

  FreeFinished();
  auto lookup = std::make_unique<Lookup>();
  lookup->host = host;
  lookup->port = port;
  lookup->hints.ai_family = AF_UNSPEC;
  lookup->hints.ai_socktype = SOCK_STREAM;
  lookup->cb.ar_name = lookup->host.c_str();
  lookup->cb.ar_service = lookup->port.c_str();
  lookup->cb.ar_request = &lookup->hints;
  gaicb* list[1] = {&lookup->cb};
  sigevent none{};
  none.sigev_notify = SIGEV_NONE;
  if (getaddrinfo_a(GAI_NOWAIT, list, 1, &none) != 0) return NotResolved(host);

  // The resolver gives no wake-up of its own: the wait is cut in quarters of a second so
  // that a cancelled context is seen.
  constexpr long kSliceMs = 250;
  while (gai_error(&lookup->cb) == EAI_INPROGRESS) {
    if (ctx != nullptr && ctx->Done()) {
      Abandon(std::move(lookup));
      return errors::New(ctx->ErrText());
    }
    long wait_ms = kSliceMs;
    if (dl.limited()) {
      const long left = dl.RemainingMs();
      if (left == 0) {
        Abandon(std::move(lookup));
        return errors::TransportError(fmt::format("Resolving timed out after {} milliseconds", dl.ElapsedMs()));
      }
      wait_ms = std::min(wait_ms, left);
    }
    // A full 250 ms slice becomes 0 s and 250000000 ns; with 40 ms left the wait is 40000000 ns,
    // so the deadline is not overshot by a slice.
    const timespec ts{wait_ms / 1000, (wait_ms % 1000) * 1000000};
    const gaicb* const waiting[1] = {&lookup->cb};
    gai_suspend(waiting, 1, &ts);
  }
  if (gai_error(&lookup->cb) != 0 || lookup->cb.ar_result == nullptr) {
    if (lookup->cb.ar_result != nullptr) freeaddrinfo(lookup->cb.ar_result);
    return NotResolved(host);
  }
  *out = lookup->cb.ar_result;
  return {};
}

}  // namespace vantrel::api::wire
