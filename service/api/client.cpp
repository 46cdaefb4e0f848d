/*
 * Sends HTTP requests to the platform API with a per-project access token read from Redis. The
 * verb methods all go through Execute, which has PrepareHeaders complete the caller's header map
 * and then has Send pick the body, run the transport and decode a JSON answer. Tokens come from
 * FindToken, which keeps them in tokens_ under mu_ and lets one thread per project read Redis on a
 * miss. The headers must be prepared first, since Send checks the body against the Content-Type
 * they end up with.
 */
#include "service/api/client.h"

#include <fmt/format.h>

#include <chrono>
#include <limits>

#include "service/api/http_rules.h"
#include "service/errors/errors.h"
#include "service/util/context/context.h"
#include "service/util/strings/strings.h"

namespace vantrel::api {

namespace {

constexpr std::string_view kProjectHeader = "x-request-project";
constexpr std::string_view kDefaultProject = "default";
constexpr int64_t kRefreshMarginSeconds = 5;

int64_t WallClockSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Config WithDefaults(Config cfg) {
  if (cfg.Schema.empty()) cfg.Schema = "http";
  // Only 0 means unset: a negative Timeout passes through, and SecondsToMillis turns it into no
  // limit.
  if (cfg.Timeout == 0) cfg.Timeout = 60;
  return cfg;
}

std::chrono::milliseconds SecondsToMillis(int64_t seconds) {
  // A negative time-out means no limit, as 0 does for the transport.
  if (seconds <= 0) return std::chrono::milliseconds(0);
  // More seconds than this would overflow int64 when multiplied by 1000, so they are capped.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1000;
  return std::chrono::milliseconds(std::min(seconds, kMax) * 1000);
}

}  // namespace

// timeout_ is worked out from cfg_ once the defaults are in, so cfg_ has to stay declared ahead of
// timeout_ in the class: members are initialised in declaration order, whatever the order here.
Client::Client(std::shared_ptr<redisdb::Client> cli, Config cfg, ClientOptions opts)
    : cli_(std::move(cli)),
      headers_{{"Content-Type", "application/json"}, {"Request-Type", "service"}},
      cfg_(WithDefaults(std::move(cfg))),
      timeout_(SecondsToMillis(cfg_.Timeout)),
      now_(opts.now ? std::move(opts.now) : std::function<int64_t()>(WallClockSeconds)),
      ctx_(std::move(opts.ctx)),
      observer_(std::move(opts.observer)),
      transport_(opts.transport) {}

std::shared_ptr<Client> NewClient(std::shared_ptr<redisdb::Client> cli, Config cfg, ClientOptions opts) {
  return std::make_shared<Client>(std::move(cli), std::move(cfg), std::move(opts));
}

// Call with mu_ held, since it reads tokens_. Null means absent or stale alike.
std::shared_ptr<const AuthToken> Client::FreshToken(const std::string& project) {
  auto it = tokens_.find(project);
  if (it == tokens_.end()) return nullptr;
  // ExpiresAt comes from Redis and may be any int64: subtract only where it cannot wrap.
  const int64_t expiresAt = it->second->ExpiresAt;
  // With ExpiresAt 1000 the cached token serves while the clock reads 995 or less; at 996 it
  // counts as stale. A value too close to the int64 minimum fails the first test and is stale
  // without the subtraction.
  if (expiresAt >= std::numeric_limits<int64_t>::min() + kRefreshMarginSeconds &&
      now_() <= expiresAt - kRefreshMarginSeconds) {
    return it->second;
  }
  return nullptr;
}

errors::Result<std::shared_ptr<const AuthToken>> Client::FindToken(const std::string& project) {
  return FindToken(ctx_, project);
}

errors::Result<std::shared_ptr<const AuthToken>> Client::FindToken(const context::Context& ctx,
                                                                   const std::string& project) {
  std::shared_ptr<std::mutex> lookup;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto token = FreshToken(project)) {
      if (observer_) observer_->TokenLookup(true);
      return {token, {}};
    }
    // The mutex is held through a local shared_ptr, so it can be locked after mu_ is released
    // without touching the map again. Waiting for it with mu_ held could deadlock, because the
    // thread that owns it takes mu_ below.
    auto& slot = lookups_[project];
    if (!slot) slot = std::make_shared<std::mutex>();
    lookup = slot;
  }
  // One read per project at a time; the cache stays open to every other project meanwhile.
  std::lock_guard<std::mutex> reading(*lookup);
  {
    // A read that finished while this one waited may have left a fresh token.
    std::lock_guard<std::mutex> lock(mu_);
    if (auto token = FreshToken(project)) {
      if (observer_) observer_->TokenLookup(true);
      return {token, {}};
    }
  }
  if (!cli_) return {nullptr, errors::Prefix("token查询错误", errors::New("api: no Redis client"))};
  // Reported before the read, so a read that fails still counts as a miss.
  if (observer_) observer_->TokenLookup(false);
  auto reply = cli_->HGet(ctx, "authToken", project);
  // A project with no stored token gives the nil error unprefixed, unlike other read failures.
  if (redisdb::IsNil(reply.err)) return {nullptr, reply.err};
  if (reply.err) return {nullptr, errors::Prefix("token查询错误", reply.err)};
  // Decoded into a new object and cached only on success: a malformed entry leaves tokens_ as it
  // was, and callers still holding the older token keep it unchanged.
  auto token = std::make_shared<AuthToken>();
  if (auto err = json::Unmarshal(reply.value, token.get())) return {nullptr, errors::Prefix("token解析错误", err)};
  // Not tested against the clock: an expired token is still used once.
  std::lock_guard<std::mutex> lock(mu_);
  // While Redis holds only a stale token, FreshToken refuses this entry on the next call, which
  // reads Redis again until a newer token is there.
  tokens_[project] = token;
  return {token, {}};
}

Headers Client::CallHeaders(const std::string& project) { return Headers{{std::string(kProjectHeader), project}}; }

errors::Error Client::PrepareHeaders(const context::Context& ctx, Headers& headers, Defaults defaults,
                                     const std::string* project) {
  if (auto err = CheckHeaders(headers)) return err;
  std::string name;
  // With an explicit project the map's own project header is neither read nor added here; a map
  // from CallHeaders already carries it.
  if (project != nullptr) {
    name = *project;
  } else {
    // Header names ignore letter case on the wire: a caller's "X-Request-Project" is the
    // project header, and two spellings of it would name two projects in one request.
    const std::string* given = nullptr;
    for (const auto& [k, v] : headers) {
      if (!strings::EqualFold(k, kProjectHeader)) continue;
      if (given != nullptr) {
        return errors::New("api: refused header x-request-project: given twice in different letter case");
      }
      given = &v;
    }
    // Inserting into a std::map does not move its entries, so given can point at the new value
    // until name copies it.
    if (given == nullptr) given = &headers.emplace(std::string(kProjectHeader), kDefaultProject).first->second;
    name = *given;
  }
  auto token = FindToken(ctx, name);
  if (token.err) return token.err;
  std::string authorization;
  authorization.reserve(token.value->TokenType.size() + 1 + token.value->AccessToken.size());
  authorization.append(token.value->TokenType).append(" ").append(token.value->AccessToken);
  // The token comes from Redis: it must not smuggle a header line in either.
  if (BreaksHeaderLine(authorization)) {
    return errors::New("api: refused header Authorization: the stored token holds a CR, LF or NUL character");
  }
  SetHeaderFold(headers, "Authorization", std::move(authorization));
  for (const auto& [k, v] : headers_) {
    // With kAddMissing a caller's own "content-type" wins over the default "Content-Type", as the
    // lookup ignores case; kReplace overwrites it.
    if (defaults == Defaults::kAddMissing && FindHeaderFold(headers, k) == nullptr) headers.emplace(k, v);
    else if (defaults == Defaults::kReplace) SetHeaderFold(headers, k, v);
  }
  return {};
}

errors::Error Client::Send(const context::Context& ctx, std::string_view method, const URL& url,
                           const Headers& headers, const Body* data, std::chrono::milliseconds timeout,
                           const Target& result, Response* resp, std::string_view operation) {
  // Stays null both without data and for an absent body; an empty raw text still gives a pointer,
  // to an empty string.
  const std::string* body = nullptr;
  if (data != nullptr) {
    switch (data->kind()) {
      case Body::Kind::kAbsent:
        break;
      case Body::Kind::kRaw:
        body = &data->text();
        break;
      case Body::Kind::kJSON: {
        // The default application/json set by PrepareHeaders satisfies this unless the caller
        // chose another type, such as text/plain. The test comes before the encoding error, so a
        // wrong type is the failure reported when both apply.
        const std::string* contentType = FindHeaderFold(headers, "Content-Type");
        if (contentType == nullptr || !IsJSONContentType(*contentType)) {
          return errors::New("api: a record, map or list body needs a JSON Content-Type");
        }
        if (data->err()) return data->err();
        body = &data->text();
        break;
      }
      case Body::Kind::kUnsupported:
        return errors::New("api: unsupported body kind: send text, bytes, a record, a map or a list");
    }
  }
  HTTPRequest req{method, url.String(), &headers, body, timeout, &ctx};
  if (observer_) {
    const auto started = std::chrono::steady_clock::now();
    errors::Error err = transport_.Do(req, resp);
    // A transport failure is reported as status 0. Decoding happens afterwards, so neither its
    // time nor its failure shows in this report.
    observer_->RequestDone(method, operation, err ? 0 : resp->StatusCode,
                           std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    if (err) return err;
  } else if (auto err = transport_.Do(req, resp)) {
    return err;
  }
  const int status = resp->StatusCode;
  // Other answers leave the caller's value untouched and are no error here: a 404, a 204, or a 200
  // with a non-JSON type. Judging the status is left to Execute.
  if (status >= 200 && status <= 299 && status != 204 && !result.empty()) {
    auto ct = resp->Header.find("content-type");
    if (ct != resp->Header.end() && IsJSONContentType(ct->second)) return result.Decode(resp->Body);
  }
  return {};
}

errors::Result<Response> Client::Execute(const Scope& scope, std::string_view method, const URL& url,
                                         Headers& headers, const Body* data, const Target& result, bool status_test,
                                         std::string_view operation) {
  errors::Result<Response> out;
  if ((out.err = PrepareHeaders(scope.ctx, headers, Defaults::kAddMissing, scope.project))) return out;
  if ((out.err = Send(scope.ctx, method, url, headers, data, timeout_, result, &out.value, operation))) return out;
  const int status = out.value.StatusCode;
  // The accepted range is narrower than the one Send decodes: a 206 with a JSON body fills result
  // and still ends in StatusError. The response stays in out.value beside the error.
  if (status_test && (status < 200 || status > 204)) out.err = StatusError(status, strings::TrimSpace(out.value.Body));
  return out;
}

errors::Error Client::Get(const URL& url, Headers& headers, const Target& result) {
  return Execute(MapScope(), "GET", url, headers, nullptr, result, true).err;
}
// Without the status test a 404 comes back as a Response with no error; err then reports only
// failures in preparing the headers, sending or decoding. The other Resp variants work the same
// way.
errors::Result<Response> Client::GetResp(const URL& url, Headers& headers, const Target& result) {
  return Execute(MapScope(), "GET", url, headers, nullptr, result, false);
}
errors::Error Client::Post(const URL& url, Headers& headers, const Body& data, const Target& result) {
  return Execute(MapScope(), "POST", url, headers, &data, result, true).err;
}
errors::Result<Response> Client::PostResp(const URL& url, Headers& headers, const Body& data, const Target& result) {
  return Execute(MapScope(), "POST", url, headers, &data, result, false);
}
errors::Error Client::Delete(const URL& url, Headers& headers, const Target& result) {
  return Execute(MapScope(), "DELETE", url, headers, nullptr, result, true).err;
}
errors::Result<Response> Client::DeleteResp(const URL& url, Headers& headers, const Target& result) {
  return Execute(MapScope(), "DELETE", url, headers, nullptr, result, false);
}
errors::Error Client::Put(const URL& url, Headers& headers, const Body& data, const Target& result) {
  return Execute(MapScope(), "PUT", url, headers, &data, result, true).err;
}
errors::Result<Response> Client::PutResp(const URL& url, Headers& headers, const Body& data, const Target& result) {
  return Execute(MapScope(), "PUT", url, headers, &data, result, false);
}
errors::Error Client::Patch(const URL& url, Headers& headers, const Body& data, const Target& result) {
  return Execute(MapScope(), "PATCH", url, headers, &data, result, true).err;
}
errors::Result<Response> Client::PatchResp(const URL& url, Headers& headers, const Body& data,
                                           const Target& result) {
  return Execute(MapScope(), "PATCH", url, headers, &data, result, false);
}

}  // namespace vantrel::api
