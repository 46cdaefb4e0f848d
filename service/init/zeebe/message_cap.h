#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantrel::zeebe {

// The most bytes of a fail-job message (and of the error line that reports it). A gateway
// refuses messages above its receive limit (usually 4 MiB), and a refused fail command
// leaves the job to come back forever; an error text is read by people, and 64 KiB of it
// is more than anyone reads.
inline constexpr std::size_t kMaxFailMessageBytes = 64 * 1024;

// text when it fits in limit bytes; otherwise its head, cut before a UTF-8 character that
// would not fit, followed by "…(<n> bytes cut)", the whole no longer than limit, so capping
// a capped text changes nothing. A limit too small for the marker gives the marker alone.
std::string CapMessage(std::string_view text, std::size_t limit = kMaxFailMessageBytes);

}  // namespace vantrel::zeebe
