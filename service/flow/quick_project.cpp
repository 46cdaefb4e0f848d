/*
 * Checks the whole text first, then walks the outermost object's members by raw offsets, jumping
 * over each value with the separator scan. The walk does not validate the grammar again, so it
 * must stay behind that check.
 */
#include "service/flow/quick_project.h"

#include "service/flow/scan.h"
#include "service/util/json/parser.h"
#include "service/util/json/value.h"

namespace vantrel::flow {

bool QuickProject(std::string_view text, std::string* project) {
  json::Value::Kind kind = json::Value::Kind::Null;
  bool members = false;
  if (json::Check(text, &kind, &members) || kind != json::Value::Kind::Object) return false;
  std::string_view found;
  bool seen = false;
  size_t pos = scan::SkipSpace(text, 0) + 1;  // past the opening brace
  while (true) {
    pos = scan::SkipSpace(text, pos);
    if (pos >= text.size() || text[pos] != '"') break;  // the closing brace of an empty object
    bool escaped = false;
    const size_t nameEnd = scan::SkipString(text, pos, &escaped);
    if (nameEnd == scan::kNotFound || escaped) return false;
    // nameEnd lies just past the closing quote, so the name is two bytes shorter than the span:
    // "ab" spans 4, giving 2.
    const std::string_view name = text.substr(pos + 1, nameEnd - pos - 2);
    pos = scan::SkipSpace(text, scan::SkipSpace(text, nameEnd) + 1);  // past the colon
    if (name == "#project") {
      if (seen || pos >= text.size() || text[pos] != '"') return false;
      const size_t valueEnd = scan::SkipString(text, pos, &escaped);
      if (valueEnd == scan::kNotFound || escaped) return false;
      found = text.substr(pos + 1, valueEnd - pos - 2);
      for (unsigned char c : found) {
        if (c < 0x20 || c > 0x7E) return false;
      }
      seen = true;
      pos = valueEnd;
    }
    // Starting at depth 0, this stops at the comma after the value or at the object's closing
    // brace; nested commas are passed over.
    const size_t sep = scan::FindSeparator(text, pos, 1);
    if (sep == scan::kNotFound) return false;
    if (text[sep] != ',') break;
    pos = sep + 1;
  }
  if (seen) project->assign(found);
  return seen;
}

}  // namespace vantrel::flow
