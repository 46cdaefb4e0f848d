/*
 * Builds the client's settings in layers: the record's address and plaintext flag first, then the
 * environment variables over them. ResolveSettings reads each variable through Get, sends the
 * numbers through ParseUnsigned and stops at the first error with empty settings. The address must
 * be final before the OAuth part runs, because the token audience may be derived from it.
 */
#include "service/init/zeebe/settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <limits>

#include "service/errors/errors.h"
#include "service/init/zeebe/url.h"
#include "service/util/truststore/truststore.h"

namespace vantrel::zeebe {

namespace {

// Unset and empty are the same: an empty variable changes nothing.
std::string Get(const Environment& env, const char* name) {
  if (!env.getenv) return {};
  auto v = env.getenv(name);
  return v ? *v : std::string();
}

}  // namespace

errors::Result<uint64_t> ParseUnsigned(const std::string& text) {
  if (text.empty()) return {0, errors::New("parsing \"\": invalid syntax")};
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return {0, errors::New(fmt::format("parsing \"{}\": invalid syntax", text))};
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. At value
    // 1844674407370955161 a digit 5 still passes and gives the 64-bit maximum,
    // 18446744073709551615; a digit 6 lowers the limit to 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      return {0, errors::New(fmt::format("parsing \"{}\": value out of range", text))};
    }
    value = value * 10 + digit;
  }
  return {value, {}};
}

errors::Result<ClientSettings> ResolveSettings(const config::Zeebe& cfg, const Environment& env) {
  ClientSettings s;
  s.address = cfg.GatewayAddress;
  s.plaintext = cfg.UsePlaintextConnection;

  // Only the exact text true turns plaintext on; another non-empty value turns it off even where
  // the record had it on.
  if (auto insecure = Get(env, "ZEEBE_INSECURE_CONNECTION"); !insecure.empty()) s.plaintext = insecure == "true";
  if (auto ca = Get(env, "ZEEBE_CA_CERTIFICATE_PATH"); !ca.empty()) s.caCertificatePath = ca;
  // gRPC trusts the roots bundled with it, not the host's store, so a CA that the operator
  // installed on the host would not be trusted: the roots are the service's one store.
  s.trust = truststore::FromEnvironment([&env](const char* name) { return Get(env, name); });

  const auto host = Get(env, "ZEEBE_HOST");
  const auto port = Get(env, "ZEEBE_PORT");
  // Host or port alone replaces the whole address, the missing half coming from the defaults and
  // not from the record; ZEEBE_ADDRESS is read only when both are empty.
  if (!host.empty() || !port.empty()) {
    s.address = (host.empty() ? kDefaultHost : host) + ":" + (port.empty() ? kDefaultPort : port);
  } else if (auto address = Get(env, "ZEEBE_ADDRESS"); !address.empty()) {
    s.address = address;
  }

  if (auto keepAlive = Get(env, "ZEEBE_KEEP_ALIVE"); !keepAlive.empty()) {
    auto ms = ParseUnsigned(keepAlive);
    if (ms.err) return {{}, errors::Prefix("keep alive must be expressed as positive number of milliseconds", ms.err)};
    if (ms.value > 0) {
      // The cap keeps the count within a signed 32-bit range, then the floor applies: 1000 becomes
      // 30000. Zero never gets here and leaves the default of 45000.
      const uint64_t capped = std::min<uint64_t>(ms.value, std::numeric_limits<int32_t>::max());
      s.keepAlive = std::max(std::chrono::milliseconds(capped), kMinKeepAlive);
    }
  }

  const auto clientId = Get(env, "ZEEBE_CLIENT_ID");
  const auto clientSecret = Get(env, "ZEEBE_CLIENT_SECRET");
  // Without credentials the other OAuth variables are not even read, so a bad timeout there is no
  // error.
  if (clientId.empty() && clientSecret.empty()) return {std::move(s), {}};

  OAuthSettings o;
  if (clientId.empty()) return {{}, errors::New("oauth: ZEEBE_CLIENT_SECRET is set but ZEEBE_CLIENT_ID is empty")};
  if (clientSecret.empty()) return {{}, errors::New("oauth: ZEEBE_CLIENT_ID is set but ZEEBE_CLIENT_SECRET is empty")};
  o.clientId = clientId;
  o.clientSecret = clientSecret;
  o.scope = Get(env, "ZEEBE_TOKEN_SCOPE");
  o.audience = Get(env, "ZEEBE_TOKEN_AUDIENCE");
  if (o.audience.empty()) {
    // Cuts at the last colon: gw.example:26500 gives gw.example, while :26500 gives an empty
    // audience, refused below.
    const auto colon = s.address.rfind(':');
    o.audience = colon == std::string::npos ? s.address : s.address.substr(0, colon);
  }
  if (o.audience.empty()) return {{}, errors::New("oauth: the token audience is empty (set ZEEBE_TOKEN_AUDIENCE)")};

  o.authorizationServerUrl = Get(env, "ZEEBE_AUTHORIZATION_SERVER_URL");
  if (o.authorizationServerUrl.empty()) o.authorizationServerUrl = kDefaultAuthorizationServerUrl;
  if (auto err = CheckTokenUrl(o.authorizationServerUrl)) return {{}, errors::Prefix("oauth", err)};

  if (auto timeout = Get(env, "ZEEBE_AUTH_REQUEST_TIMEOUT"); !timeout.empty()) {
    auto ms = ParseUnsigned(timeout);
    if (ms.err) return {{}, errors::Prefix("oauth: ZEEBE_AUTH_REQUEST_TIMEOUT must be a number of milliseconds", ms.err)};
    if (ms.value > 0) o.requestTimeout = std::chrono::milliseconds(std::min<uint64_t>(ms.value, 24ull * 3600 * 1000));
  }
  s.oauth = std::move(o);
  return {std::move(s), {}};
}

}  // namespace vantrel::zeebe
