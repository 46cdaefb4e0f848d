#include "service/init/zeebe/message_cap.h"

namespace vantrel::zeebe {

namespace {

std::string Marker(std::size_t cut) { return "\xE2\x80\xA6(" + std::to_string(cut) + " bytes cut)"; }

bool Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string CapMessage(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // The marker counts the bytes cut, which depend on where the cut falls; its length for
  // the largest possible count bounds it, so the result never outgrows the limit.
  const std::size_t room = Marker(text.size()).size();
  std::size_t keep = limit > room ? limit - room : 0;
  // Back to the start of the character the cut would split. A UTF-8 character is at most
  // four bytes; bytes of broken text are not followed further than that.
  for (int back = 0; back < 3 && keep > 0 && Continuation(text[keep]); ++back) --keep;
  std::string out(text.substr(0, keep));
  out += Marker(text.size() - keep);
  return out;
}

}  // namespace vantrel::zeebe
