#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "service/util/json/record.h"

namespace vantrel::api {

// One project's access token, as stored in the Redis hash "authToken" and cached.
// Cached records are never modified: a refresh stores a new one.
struct AuthToken {
  std::string TokenType;    // scheme word written before the token in Authorization
  int64_t ExpiresAt = 0;    // seconds since the Unix epoch
  std::string AccessToken;
  static constexpr auto Fields() {
    return std::make_tuple(json::Field("TokenType", &AuthToken::TokenType, "tokenType"),
                           json::Field("ExpiresAt", &AuthToken::ExpiresAt, "expiresAt"),
                           json::Field("AccessToken", &AuthToken::AccessToken, "accessToken"));
  }
};

}  // namespace vantrel::api
