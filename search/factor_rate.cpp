// The search layer's side of the factor rate: the count of factor lines
// reported so far, read under the factor lock while workers may add to it.
// The driver turns counts and its own clock into the rate and stop targets.
#include "base/run_config.h"
#include "base/util.h"
#include "search/search_hooks.h"
#include "search/search_params.h"

uint64_t search_factor_count() {
  if constexpr (boinc_build) return g_products.factor_count; // one worker: this thread
  std::lock_guard<std::mutex> guard(g_products.factor_lock);
  return g_products.factor_count;
}
