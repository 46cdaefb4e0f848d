#pragma once

// Small rules of the HTTP layer shared by the executors and the transport.

#include <string>
#include <string_view>

#include "service/api/arguments.h"
#include "service/errors/error.h"

namespace vantrel::api {

// True for a media type (parameters ignored, any letter case) of the form
// application/...json... or text/...json..., such as "application/json; charset=utf-8"
// or "application/problem+json".
bool IsJSONContentType(std::string_view contentType);

// The value of the first header whose name equals name without regard to letter case.
const std::string* FindHeaderFold(const Headers& headers, std::string_view name);

// Sets name to value, first removing every entry whose name equals name without regard to
// letter case, so that exactly one line of that header goes out.
void SetHeaderFold(Headers& headers, std::string_view name, std::string value);

// True when value holds a CR, LF or NUL character: it would end a header line early.
bool BreaksHeaderLine(std::string_view value);

// The rules both ways out keep (the own client's request head and libcurl's header lines),
// each in one place:

// True for Content-Length and Transfer-Encoding, in any letter case: the body's framing is the
// transport's own, and a caller's would contradict it and leave a kept connection out of step.
bool IsFramingHeader(std::string_view name);

// The Accept value to add when the caller set none: the request's Content-Type when that is a
// JSON type; null when no Accept is to be sent.
const std::string* ImpliedAccept(const Headers& headers);

// The identification sent when the caller gives no User-Agent.
inline constexpr std::string_view kUserAgent = "vantrel-api-client";

// Refuses a header whose name is empty or holds a character that is not allowed in a
// header name, and a value holding CR, LF or NUL, so that no header line can be injected.
// The error names the header but never shows its value (it may be a token).
errors::Error CheckHeaders(const Headers& headers);

// The error of an answer whose status the caller does not accept, with text as its text. A
// 5xx answer is the service failing, not the request: a transport failure, as a connection
// that could not be made is (errors::IsTransport); any other status is the request's own.
errors::Error StatusError(int status, std::string text);

}  // namespace vantrel::api
