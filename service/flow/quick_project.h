#pragma once

// The project read straight from a job's variables text, for the existence check to run
// before the variables are decoded and written again: a re-delivered job needs nothing else
// of them.

#include <string>
#include <string_view>

namespace vantrel::flow {

// True, with *project set, only where the text says plainly what the lookup of "#project" in
// the codec's writing of the decoded variables would give: the variables are a well-formed
// object (json::Check accepts and refuses what decoding does), no member name holds an
// escape, "#project" stands once and holds a text of printable ASCII without escapes. False
// (and *project untouched): the job goes the whole way, decoding the variables first.
bool QuickProject(std::string_view text, std::string* project);

}  // namespace vantrel::flow
