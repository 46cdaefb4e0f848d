/*
 * Turns environment text into the options the metrics endpoint starts with.
 * SettingsFromEnvironment reads the address first and hands it to ParseListenAddress; with no
 * address it returns at once, so the window variable is then neither read nor checked. Each
 * rejected value comes back as an error that quotes the variable's name and its text, and no
 * partly filled settings go with it.
 */
#include "internal/app/metrics/settings.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "service/errors/errors.h"

namespace vantrel::app::metrics {

namespace {

constexpr const char* kAddressVariable = "VANTREL_METRICS_ADDRESS";
constexpr const char* kWindowVariable = "VANTREL_METRICS_GATEWAY_WINDOW";

errors::Error AddressError(const std::string& text, const std::string& why) {
  return errors::New(std::string(kAddressVariable) + "=" + text + ": " + why);
}

}  // namespace

errors::Result<ListenAddress> ParseListenAddress(const std::string& text) {
  // The last colon splits the text, so "[::1]:9100" gives host "[::1]" and port "9100".
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return {{}, AddressError(text, "not host:port")};
  std::string host = text.substr(0, colon);
  const std::string port = text.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return {{}, AddressError(text, "an IPv6 host needs its closing ]")};
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    // Without brackets, "::1:9100" could be an address with a port or a longer address alone, so
    // it is refused.
    return {{}, AddressError(text, "write an IPv6 host in brackets: [::1]:9100")};
  }
  // At most five digits reach atoi, so its result is no more than 99999 and cannot overflow; signs
  // and spaces are refused here too.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
    return {{}, AddressError(text, "the port is not a number from 1 to 65535")};
  }
  const int number = std::atoi(port.c_str());
  if (number < 1 || number > 65535) return {{}, AddressError(text, "the port is not a number from 1 to 65535")};
  if (host.empty()) host = "0.0.0.0";
  return {ListenAddress{std::move(host), number}, {}};
}

errors::Result<EnvironmentSettings> SettingsFromEnvironment() {
  EnvironmentSettings settings;
  const char* address = std::getenv(kAddressVariable);
  if (address == nullptr || *address == '\0') return {settings, {}};
  auto parsed = ParseListenAddress(address);
  if (parsed.err) return {{}, parsed.err};
  settings.enabled = true;
  settings.options.address = std::move(parsed.value);
  if (const char* window = std::getenv(kWindowVariable); window != nullptr && *window != '\0') {
    char* end = nullptr;
    errno = 0;
    const double seconds = std::strtod(window, &end);
    // Written as !(seconds > 0) so that NaN, which fails every comparison, is rejected too; *end
    // catches trailing text such as "30s".
    if (errno != 0 || end == window || *end != '\0' || !(seconds > 0) || seconds > 86400) {
      return {{}, errors::New(std::string(kWindowVariable) + "=" + window +
                              ": not a number of seconds above 0 and at most 86400")};
    }
    // Multiplied before the cast so decimals survive: 2.5 becomes 2500 ms.
    settings.options.gatewayWindow = std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
  }
  return {std::move(settings), {}};
}

}  // namespace vantrel::app::metrics
