#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "service/errors/error.h"
#include "service/init/zeebe/settings.h"
#include "service/util/timex/clock.h"

namespace vantrel::zeebe {

// OAuth client-credentials tokens for the gateway calls. The token is held in memory
// only; it is fetched when first needed, again once it is within 10 s of its expiry, and
// on demand after the gateway rejected it. Neither the token nor the secret ever appears
// in an error text or a log line. Safe for concurrent use; fetches are serialised.
class TokenSource {
 public:
  // now dates the token endpoint's "expires_in" on the wall clock, as the endpoint does.
  TokenSource(OAuthSettings settings, timex::WallNow now);

  // Tells a token request to give up (the caller is closing or its context is done).
  using Abandoned = std::function<bool()>;

  // A valid access token, fetching one when needed.
  errors::Result<std::string> Token(const Abandoned& abandoned = {});
  // The gateway rejected `rejected`: fetch a new token. True when the new one differs
  // (then a retry may help).
  bool RefreshAfterRejection(const std::string& rejected, const Abandoned& abandoned = {});

 private:
  struct Fetched {
    std::string token;
    std::optional<std::chrono::system_clock::time_point> expiry;
  };
  errors::Result<Fetched> Fetch(const Abandoned& abandoned);  // called with mu_ held

  const OAuthSettings settings_;
  const timex::WallNow now_;
  std::mutex mu_;
  std::string token_;  // guarded by mu_
  std::optional<std::chrono::system_clock::time_point> expiry_;  // guarded by mu_; none: never expires
};

}  // namespace vantrel::zeebe
