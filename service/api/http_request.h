#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "service/api/arguments.h"
#include "service/util/context/context.h"

namespace vantrel::api {

// One request as the transport sends it.
struct HTTPRequest {
  std::string_view method;
  std::string url;
  const Headers* headers = nullptr;
  const std::string* body = nullptr;  // null: no body
  std::chrono::milliseconds timeout{0};  // whole request, from the transport's start; 0: no limit
  const context::Context* ctx = nullptr;  // cancelling it ends the request at once; null: none
};

// GET and HEAD change nothing on the server: only they may be sent once more after a kept
// connection failed under them.
inline bool Idempotent(const HTTPRequest& req) { return req.method == "GET" || req.method == "HEAD"; }

// POST, PUT and PATCH say Content-Length: 0 when they carry no data.
inline bool SendsBody(const HTTPRequest& req) {
  return req.body != nullptr || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
}

}  // namespace vantrel::api
