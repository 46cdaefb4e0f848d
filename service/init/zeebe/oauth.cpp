/*
 * Obtains an OAuth access token by a form POST through libcurl, keeps it in memory and hands out
 * copies. Token answers from the cached pair token_ and expiry_ while it is fresh, and
 * RefreshAfterRejection replaces that pair once a caller reports the token refused. Both hold mu_
 * across the whole request, so callers that arrive meanwhile wait and then find the new token
 * instead of sending a request of their own. Fetch does the network and parsing work and touches
 * neither cached field, so a failed attempt leaves them as they were.
 */
#include "service/init/zeebe/oauth.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "service/errors/errors.h"
#include "service/util/truststore/truststore.h"

namespace vantrel::zeebe {

namespace {

constexpr std::chrono::seconds kExpiryMargin{10};
constexpr size_t kMaxResponseBytes = 1 << 20;

// call_once lets several TokenSource objects be built on different threads while curl's
// process-wide set-up runs a single time, before the first handle exists.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// curl delivers the body in pieces, so the limit is checked against the running total: exactly 1
// MiB passes, one byte more ends the transfer with a write error.
size_t Collect(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const size_t n = size * count;
  if (body->size() + n > kMaxResponseBytes) return 0;  // makes curl fail the transfer
  body->append(data, n);
  return n;
}

// curl's progress callback: a non-zero answer aborts the transfer.
int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // The default Abandoned is an empty std::function, and calling one throws, so it is tested
  // first; empty means the request is never given up early.
  const auto* abandoned = static_cast<const TokenSource::Abandoned*>(user);
  return (*abandoned && (*abandoned)()) ? 1 : 0;
}

// Percent-encodes one form value, so that "a&b" travels as "a%26b" and cannot start another field.
// The buffer is curl's and must go back through curl_free, hence the copy.
std::string Escape(CURL* curl, const std::string& text) {
  char* escaped = curl_easy_escape(curl, text.data(), static_cast<int>(text.size()));
  if (!escaped) return {};
  std::string out(escaped);
  curl_free(escaped);
  return out;
}

}  // namespace

TokenSource::TokenSource(OAuthSettings settings, timex::WallNow now)
    : settings_(std::move(settings)), now_(std::move(now)) {
  GlobalInit();
}

errors::Result<std::string> TokenSource::Token(const Abandoned& abandoned) {
  std::lock_guard lock(mu_);
  // With an expiry of 12:00:00 the cached token is served until just before 11:59:50; from that
  // instant on a new one is fetched.
  if (!token_.empty() && (!expiry_ || now_() + kExpiryMargin < *expiry_)) return {token_, {}};
  auto fetched = Fetch(abandoned);
  if (fetched.err) return {{}, fetched.err};
  token_ = std::move(fetched.value.token);
  expiry_ = fetched.value.expiry;
  return {token_, {}};
}

bool TokenSource::RefreshAfterRejection(const std::string& rejected, const Abandoned& abandoned) {
  std::lock_guard lock(mu_);
  // Another caller may have refreshed since this token was sent.
  if (!token_.empty() && token_ != rejected) return true;
  auto fetched = Fetch(abandoned);
  if (fetched.err) return false;
  token_ = std::move(fetched.value.token);
  expiry_ = fetched.value.expiry;
  return token_ != rejected;
}

errors::Result<TokenSource::Fetched> TokenSource::Fetch(const Abandoned& abandoned) {
  // A handle of its own per request: it has no kept connection for curl to retry the POST on,
  // so the request goes out at most once.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return {{}, errors::New("oauth: cannot start a token request")};
  CURL* c = curl.get();

  std::string form = "audience=" + Escape(c, settings_.audience) + "&client_id=" + Escape(c, settings_.clientId) +
                     "&client_secret=" + Escape(c, settings_.clientSecret) + "&grant_type=client_credentials";
  if (!settings_.scope.empty()) form += "&scope=" + Escape(c, settings_.scope);

  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  for (const char* h : {"Content-Type: application/x-www-form-urlencoded", "Accept: application/json"}) {
    // release comes first because append returns the head of the same list: were the pointer still
    // owned, reset would free the list it had just been given.
    headers.reset(curl_slist_append(headers.release(), h));
  }
  std::string body;
  const long total = static_cast<long>(settings_.requestTimeout.count());
  curl_easy_setopt(c, CURLOPT_URL, settings_.authorizationServerUrl.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);  // the secret goes to this URL and nowhere else
  // Keeps curl from using signals for time-outs, which are unsafe in a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, total);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, total);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // curl keeps this pointer without copying the bytes, so form must stay alive and unchanged until
  // the transfer ends.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, form.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(form.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, "vantrel");
  // The service's one trust store, as for the gateway's channel and the platform's HTTPS.
  const truststore::Store trust = truststore::FromEnvironment();
  if (trust.FromEnvironment()) {
    // A null clears the path curl was built with, so a store that names just a file or just a
    // directory is not mixed with that default.
    curl_easy_setopt(c, CURLOPT_CAINFO, trust.file.empty() ? nullptr : trust.file.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, trust.dir.empty() ? nullptr : trust.dir.c_str());
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  // Progress is called only while this option is 0; curl's default switches it off.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &abandoned);

  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) return {{}, errors::New(fmt::format("oauth: token request failed: {}", curl_easy_strerror(rc)))};
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // The answer body is not quoted in errors: a misbehaving server may echo the request.
  if (status < 200 || status > 299) {
    return {{}, errors::New(fmt::format("oauth: token endpoint answered with status {}", status))};
  }

  Fetched out;
  try {
    const auto doc = nlohmann::json::parse(body);
    const auto token = doc.find("access_token");
    if (!doc.is_object() || token == doc.end() || !token->is_string() || token->get<std::string>().empty()) {
      return {{}, errors::New("oauth: token endpoint answer has no access_token")};
    }
    out.token = token->get<std::string>();
    // An expires_in of 300 gives an expiry 300 s from now, so Token fetches again after 290 s. A
    // missing, non-numeric or out-of-range value leaves expiry empty, which Token reads as no
    // expiry. The upper bound keeps the cast and the sum with the clock from overflowing.
    if (auto expires = doc.find("expires_in"); expires != doc.end() && expires->is_number()) {
      const double seconds = expires->get<double>();
      if (std::isfinite(seconds) && seconds >= 0 && seconds < 1e9) {
        out.expiry = now_() + std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
      }
    }
  } catch (const std::exception&) {
    return {{}, errors::New("oauth: token endpoint answer is not valid JSON")};
  }
  // The token becomes a header line: refuse anything that could break out of it.
  for (unsigned char ch : out.token) {
    // ch is unsigned so that bytes from 0x80 up do not turn negative and count as below 0x20.
    if (ch < 0x20 || ch == 0x7f) return {{}, errors::New("oauth: access token holds control characters")};
  }
  return {std::move(out), {}};
}

}  // namespace vantrel::zeebe
