// The program's jemalloc settings are the ones jemalloc runs with: jemalloc prints its
// options at exit when MALLOC_CONF asks for statistics, and an operator's MALLOC_CONF adds to
// the program's settings and wins where both name an option.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "testing/process/process.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

std::string OptionsPrinted(const std::string& mallocConf) {
  testing::process::Process p({testing::process::ServiceBinary(), "--version"}, {{"MALLOC_CONF", mallocConf}});
  if (p.Wait(30s) != 0) return "exit status not 0: " + p.Stderr();
  return p.Stderr();
}

TEST(MallocConf, ProgramSettingsAndOperatorOverride) {
  struct Case {
    const char* name;
    std::string mallocConf;
    std::string wantLine;
  };
  const Case cases[] = {
      {"the program's own setting", "stats_print:true", "  opt.narenas: 2\n"},
      {"the program's thread cache bound", "stats_print:true", "  opt.tcache_nslots_small_max: 32\n"},
      {"an operator's setting wins", "stats_print:true,narenas:3", "  opt.narenas: 3\n"},
      {"an operator's cache bound wins", "stats_print:true,tcache_nslots_small_max:200",
       "  opt.tcache_nslots_small_max: 200\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = OptionsPrinted(c.mallocConf);
    EXPECT_NE(out.find(c.wantLine), std::string::npos) << out.substr(0, 2000);
  }
}

}  // namespace
}  // namespace vantrel
