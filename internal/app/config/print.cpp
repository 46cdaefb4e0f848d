// The printed configuration, with the Redis password masked.

#include <iostream>

#include "internal/app/config/print.h"
#include "service/util/json/codec.h"

namespace vantrel::app::config {

namespace {

constexpr const char* kPasswordMask = "******";

}  // namespace

errors::Result<std::string> PrintedJSON(const Config& c) {
  // Masking works on a copy, so the configuration in use keeps its real password.
  Config shown = c;
  // An empty password stays empty, so the output still tells whether one is set; the mask's fixed
  // length does not give away the password's.
  if (!shown.Redis.Password.empty()) shown.Redis.Password = kPasswordMask;
  return json::MarshalIndent(shown, "", " ");
}

void PrintWithJSON() {
  if (!C.PrintConfig) return;
  auto text = PrintedJSON(C);
  if (text.err) {
    std::cout << "[CONFIG] JSON marshal error: " << text.err.message() << std::flush;
    return;
  }
  std::cout << text.value << '\n' << std::flush;
}

}  // namespace vantrel::app::config
