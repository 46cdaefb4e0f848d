/*
 * Lets libcurl parse the URL, then reads back host and scheme to judge them; an empty error means
 * accepted, and nothing is sent.
 */
#include "service/init/zeebe/url.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>

#include "service/errors/errors.h"

namespace vantrel::zeebe {

errors::Error CheckTokenUrl(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), curl_url_cleanup);
  if (!h) return errors::New("cannot parse the authorization server URL");
  // Only an absolute URL with its own scheme counts; no guessing of "http://".
  if (curl_url_set(h.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    // With no flags given, libcurl also refuses schemes it does not know, so those end here.
    return errors::New("the authorization server URL is not a valid URL");
  }
  char* scheme = nullptr;
  char* host = nullptr;
  std::string schemeText, hostText;
  // curl_url_get allocates the string, so it is copied and then freed with curl_free.
  if (curl_url_get(h.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
    schemeText = scheme;
    curl_free(scheme);
  }
  if (curl_url_get(h.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    hostText = host;
    curl_free(host);
  }
  if (hostText.empty()) return errors::New("the authorization server URL has no host");
  if (schemeText == "https" || schemeText == "http") return {};
  return errors::New(fmt::format("the authorization server URL must use http or https, not {}", schemeText));
}

}  // namespace vantrel::zeebe
