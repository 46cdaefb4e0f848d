#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "service/api/arguments.h"

namespace api {

// One request as the transport sends it.
struct HTTPRequest {
  std::string_view method;
  std::string url;
  const Headers* headers = nullptr;
  const std::string* body = nullptr;  // null: no body
  std::chrono::milliseconds timeout{0};  // whole request; 0: no limit
};

// POST, PUT and PATCH say Content-Length: 0 when they carry no data.
inline bool SendsBody(const HTTPRequest& req) {
  return req.body != nullptr || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
}

}  // namespace api
