#pragma once

// The client's settings: the configuration record overlaid with the ZEEBE_* variables.

#include <chrono>
#include <optional>
#include <string>

#include "service/config/config.h"
#include "service/errors/error.h"
#include "service/init/zeebe/zeebe.h"
#include "service/util/truststore/truststore.h"

namespace vantrel::zeebe {

inline constexpr const char* kDefaultHost = "127.0.0.1";
inline constexpr const char* kDefaultPort = "26500";
inline constexpr std::chrono::milliseconds kDefaultKeepAlive{45000};
// The gateway answers pings more often than every 30 s with GOAWAY (too many pings).
inline constexpr std::chrono::milliseconds kMinKeepAlive{30000};
inline constexpr const char* kDefaultAuthorizationServerUrl = "https://login.cloud.camunda.io/oauth/token/";
inline constexpr std::chrono::milliseconds kDefaultAuthRequestTimeout{10000};
// The system's CA store as OpenSSL names it on Debian; SSL_CERT_FILE names another one.

struct OAuthSettings {
  std::string clientId;
  std::string clientSecret;  // never logged, never part of an error text
  std::string audience;
  std::string scope;  // optional
  std::string authorizationServerUrl;
  std::chrono::milliseconds requestTimeout = kDefaultAuthRequestTimeout;
};

struct ClientSettings {
  std::string address;
  bool plaintext = false;
  std::string caCertificatePath;  // empty: the system roots
  // The service's trust store (SSL_CERT_FILE/SSL_CERT_DIR, else the system's), used without
  // a CA file of the gateway's own; unused with plaintext.
  truststore::Store trust;
  std::chrono::milliseconds keepAlive = kDefaultKeepAlive;
  std::optional<OAuthSettings> oauth;
};

// Applies the variables over cfg (and SSL_CERT_FILE for the system roots). Errors: a bad ZEEBE_KEEP_ALIVE or
// ZEEBE_AUTH_REQUEST_TIMEOUT, incomplete OAuth credentials, an empty audience, a bad
// authorization server URL.
errors::Result<ClientSettings> ResolveSettings(const config::Zeebe& cfg, const Environment& env);

// Parses a decimal number without sign; the error says why not.
errors::Result<uint64_t> ParseUnsigned(const std::string& text);

}  // namespace vantrel::zeebe
