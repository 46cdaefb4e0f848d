#pragma once

#include <map>
#include <string>

namespace vantrel::api {

// What came back for one request.
struct Response {
  int StatusCode = 0;
  // Header names in lower case; repeated headers joined with ", ".
  std::map<std::string, std::string> Header;
  std::string Body;
};

}  // namespace vantrel::api
