/*
 * Turns a configuration, a service and path arguments into request URL text, escaping byte by
 * byte. FormatPath escapes its arguments and yields a path for BuildURL, which stores that path
 * unchanged and encodes just the query; String() then only joins the fields. A path must therefore
 * be escaped exactly once before BuildURL: a second pass would turn %20 into %2520, because "%"
 * itself is not kept.
 */
#include "service/api/url.h"

#include <array>
#include <cstdint>

#include "service/util/strings/strings.h"

namespace vantrel::api {

namespace {

bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool KeptInPath(unsigned char c) {
  if (IsUnreserved(c)) return true;
  switch (c) {
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

void AppendEscaped(std::string& out, unsigned char c) {
  out += '%';
  strings::AppendHex(out, c, 2, strings::kHexUpper);
}

}  // namespace

std::string_view DefaultEndpoint(Service s) {
  switch (s) {
    case Service::kCore: return "core-service:9000";
    case Service::kEvent: return "event-service:9000";
    case Service::kWarning: return "warning-service:9000";
    case Service::kDriver: return "driver-service:9000";
    case Service::kGateway: return "gateway-service:9000";
    case Service::kProject: return "spm-service:9000";
    case Service::kFlow: return "flow-service:9000";
  }
  // Reached only by a value outside the enumeration, such as one made by a cast; it falls back to
  // the core endpoint.
  return "core-service:9000";
}

std::string URL::String() const {
  std::string out;
  // The 5 covers the separators: three for "://", one for "/" and one for "?".
  out.reserve(Scheme.size() + Host.size() + Path.size() + RawQuery.size() + 5);
  out.append(Scheme).append("://").append(Host).append("/").append(Path);
  if (!RawQuery.empty()) out.append("?").append(RawQuery);
  return out;
}

std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (KeptInPath(c)) out += static_cast<char>(c);
    else AppendEscaped(out, c);
  }
  return out;
}

std::string EscapeSegment(std::string_view segment) {
  // Dots are unreserved, so the loop below would let both of these through; longer runs such as
  // "..." need no such care.
  if (segment == "." || segment == "..") {
    std::string out;
    for (size_t i = 0; i < segment.size(); ++i) AppendEscaped(out, '.');
    return out;
  }
  std::string out;
  out.reserve(segment.size());
  for (unsigned char c : segment) {
    if (c != '/' && KeptInPath(c)) out += static_cast<char>(c);
    else AppendEscaped(out, c);
  }
  return out;
}

std::string FormatPath(std::string_view format, std::initializer_list<std::string_view> args) {
  std::string out;
  auto arg = args.begin();
  size_t start = 0;
  while (true) {
    // With "core/ext/%s/%s" the format pieces are "core/ext/", "/" and "", each followed by its
    // argument. Only "%s" is a mark; any other "%" in the format comes out as %25.
    size_t mark = format.find("%s", start);
    out += EscapePath(format.substr(start, mark == std::string_view::npos ? std::string_view::npos : mark - start));
    if (mark == std::string_view::npos) break;
    // Surplus arguments are never read.
    if (arg != args.end()) out += EscapeSegment(*arg++);
    start = mark + 2;
  }
  return out;
}

std::string EncodeQuery(const std::map<std::string, std::string>& params) {
  // Stricter than the path rule: "&", "=" and "+" have meanings in a query, so inside names and
  // values they must be escaped.
  auto encode = [](std::string& out, std::string_view text) {
    for (unsigned char c : text) {
      if (IsUnreserved(c)) out += static_cast<char>(c);
      else if (c == ' ') out += '+';
      else AppendEscaped(out, c);
    }
  };
  std::string out;
  for (const auto& [name, value] : params) {
    // Even an empty name with an empty value writes "=", so out is empty only before the first
    // pair.
    if (!out.empty()) out += '&';
    encode(out, name);
    out += '=';
    encode(out, value);
  }
  return out;
}

URL BuildURL(const Config& cfg, Service s, std::string path, const std::map<std::string, std::string>& params) {
  URL url;
  url.Scheme = cfg.Schema;
  url.Host = cfg.Host.empty() ? std::string(DefaultEndpoint(s)) : cfg.Host;
  url.Path = std::move(path);
  // No parameters give an empty RawQuery, and String() then leaves out the "?".
  url.RawQuery = EncodeQuery(params);
  return url;
}

}  // namespace vantrel::api
