#pragma once

// Name resolution for a new connection, within the request's deadline.

#include <netdb.h>

#include <string>

#include "service/api/deadline.h"
#include "service/errors/error.h"
#include "service/util/context/context.h"

namespace vantrel::api::wire {

// Resolves host and port for a TCP connection into *out (freed with freeaddrinfo). Numeric
// addresses need no resolver. Names go to glibc's asynchronous resolver, so the wait ends at
// the deadline ("Resolving timed out after N milliseconds") or, within a quarter second,
// when ctx is cancelled; a lookup still running then is left to finish on its own.
errors::Error Resolve(const std::string& host, const std::string& port, const Deadline& dl,
                      const context::Context* ctx, addrinfo** out);

}  // namespace vantrel::api::wire
