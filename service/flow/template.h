#pragma once

// Placeholder resolution in a step's configuration. A placeholder is "${path}"; the path is
// looked up in the job variables and, when they do not answer it, through FindExtra.
//
// Reg and BraceReg are compiled once, on first use, and shared read-only by every thread.
// Nothing else outlives a call. ConvertVariable only reads the configuration, so one parsed
// configuration serves every job of its step, from any thread.

#include <string>
#include <string_view>

#include "service/errors/error.h"
#include "service/flow/platform.h"
#include "service/flow/variables.h"
#include "service/util/context/context.h"
#include "service/util/json/value.h"

namespace re2 {
class RE2;
}

namespace vantrel::flow {

// The placeholder pattern \${(.+?)}: "$", "{", one or more characters other than a line
// break, as few as possible, then the first "}". Matched byte-wise, so text that is not valid
// UTF-8 is still searched.
const re2::RE2& Reg();

// The brace pattern (\${|}): the two characters "${" or a single "}".
const re2::RE2& BraceReg();

// s without its leading run of "$" and "{" characters and its trailing run of "}" characters.
std::string TrimSymbol(std::string_view s);

// Replaces the placeholders of one text.
//
// Exactly one placeholder: its path (TrimSymbol of the match) is looked up in the variables;
// an absent path is an error unless it holds "#$", in which case FindExtra answers it. A text
// that is the placeholder alone gives the typed value (number, object, ...); otherwise every
// occurrence of the placeholder is replaced by the value's textual form.
//
// None, or two or more: each match in turn (duplicates included) has every "${" and "}"
// removed to give its path, is looked up in the variables or else through FindExtra (whose
// error comes back unchanged), and all its occurrences in the text so far are replaced by the
// textual form. The result is always a text.
errors::Result<json::Value> TemplateVariableFlowBytes(const context::Context& ctx, Platform& platform,
                                                      std::string_view text, const Variables& variables);
// The same over the variables' text alone.
errors::Result<json::Value> TemplateVariableFlowBytes(const context::Context& ctx, Platform& platform,
                                                      std::string_view text, std::string_view variablesText);

// Builds a new value shaped like configValue, with every text replaced by what
// TemplateVariableFlowBytes makes of it: new objects and lists (sharing nothing with
// configValue, which is never changed), the conversion for a text, a copy of any other
// leaf. Texts are converted in document order (members in their order, then elements), and
// the walk stops at the first error; a failing text gives "替换变量数据错误: <cause>",
// passed up unchanged. The walk keeps its own stack: a value nested deeper than
// json::kMaxDepth (or one that contains itself) is an error, not a crash.
errors::Result<json::Value> ConvertVariable(const context::Context& ctx, Platform& platform,
                                            const Variables& variables, const json::Value& configValue);
// The same over the variables' text alone.
errors::Result<json::Value> ConvertVariable(const context::Context& ctx, Platform& platform,
                                            std::string_view variablesText, const json::Value& configValue);

}  // namespace vantrel::flow
