#pragma once

// The URL of one request and the escaping rules that build it. Arguments that come from
// callers (ids, table names) always form exactly one path segment.

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

#include "service/api/config.h"

namespace vantrel::api {

// The platform services, told apart by the first segment of their paths.
enum class Service { kCore, kEvent, kWarning, kDriver, kGateway, kProject, kFlow };

// "host:9000" of the service's own endpoint, used when the configuration names no Host.
std::string_view DefaultEndpoint(Service s);

// A URL record; String() gives the text that is sent.
struct URL {
  std::string Scheme;
  std::string Host;
  std::string Path;      // already escaped, without the leading slash
  std::string RawQuery;  // already encoded, without "?"

  std::string String() const;
};

// Escapes a path: letters, digits and - . _ ~ $ & + , / : ; = @ stay, every other byte
// becomes %XX (upper-case hex).
std::string EscapePath(std::string_view path);

// Escapes one path segment: as EscapePath, and "/" becomes %2F; a segment that would be
// "." or ".." has its dots escaped so that it never forms a dot segment.
std::string EscapeSegment(std::string_view segment);

// Fills each "%s" of format with the next argument escaped as one segment; the format's
// own text is escaped with EscapePath. Missing arguments leave an empty segment.
std::string FormatPath(std::string_view format, std::initializer_list<std::string_view> args);

// Query parameters sorted by name, each name=value form-encoded (space as "+"), joined by "&".
std::string EncodeQuery(const std::map<std::string, std::string>& params);

// The URL of an operation of service s: the configured Host when set, otherwise the
// service's default endpoint.
URL BuildURL(const Config& cfg, Service s, std::string path, const std::map<std::string, std::string>& params = {});

}  // namespace vantrel::api
