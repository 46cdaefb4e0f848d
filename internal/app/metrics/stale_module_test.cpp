// A metrics module built for another version of the interface: its entry function answers
// with that version and makes nothing, as a module left over from an older build would.

#include "internal/app/metrics/module.h"

extern "C" __attribute__((visibility("default"))) int vantrel_metrics_module(
    int, const vantrel::app::metrics::ModuleArgs*, vantrel::app::metrics::Module**) {
  return vantrel::app::metrics::kModuleInterface + 1;
}
