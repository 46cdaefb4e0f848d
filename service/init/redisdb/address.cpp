/*
 * Converts node addresses between text and Endpoint. ParseAddr strips the brackets of an IPv6 host
 * and Text puts them back, so host is kept bare in between.
 */
#include "service/init/redisdb/address.h"

#include <charconv>

namespace vantrel::redisdb {

std::string Endpoint::Text() const {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

errors::Result<Endpoint> ParseAddr(std::string_view addr) {
  if (addr.empty()) return {Endpoint{"localhost", 6379}, {}};
  auto bad = [&](std::string_view why) {
    return errors::Result<Endpoint>{{}, errors::Errorf("redis: address {:?}: {}", std::string(addr), why)};
  };
  // The last colon separates the port, so "[::1]:6379" splits into "[::1]" and "6379".
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port");
  std::string_view host = addr.substr(0, colon);
  std::string_view port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of("[]:") != std::string_view::npos) {
    // A bare "::1:6379" ends here, because its host part still holds colons.
    return bad("malformed host");
  }
  for (char c : host) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and be refused
    // as control characters.
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return bad("malformed host");
  }
  int value = 0;
  auto res = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first non-digit, so the end pointer must be checked too: "6379x"
  // parses as 6379 but is refused.
  if (port.empty() || res.ec != std::errc() || res.ptr != port.data() + port.size() || value < 1 || value > 65535) {
    return bad("invalid port");
  }
  return {Endpoint{host.empty() ? "localhost" : std::string(host), value}, {}};
}

}  // namespace vantrel::redisdb
