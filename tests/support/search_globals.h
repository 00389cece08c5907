// The driver's and the search layer's globals as a fresh process has them,
// for unit tests that drive the search layer directly. What an earlier test
// held (factors stream, candidate rows, trial primes) must be released first.
#pragma once
#include "base/run_config.h"
#include "search/search_params.h"

inline void reset_search_globals() {
  g_config = run_config{};
  g_search = search_params{};
  g_products.factors_stream = nullptr;
  g_products.candidate_rows = nullptr;
  g_products.row_count = 0;
  g_products.factor_count = 0;
  g_products.trial_primes = nullptr;
  g_products.trial_count = 0;
}
