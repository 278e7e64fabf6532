#include "common/spread.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>

namespace rorer_edazuri::bench {

Spread spread_of(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  const auto middle = values.size() / 2;
  const double median = values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
  return {median, values.front(), values.back()};
}

void count_spread(benchmark::State& state, const std::string& name, const Spread& spread) {
  state.counters[name] = spread.median;
  state.counters[name + "_low"] = spread.low;
  state.counters[name + "_high"] = spread.high;
}

std::string spread_text(const Spread& spread, const char* format) {
  auto one = [&](double value) {
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return std::string(text);
  };
  return one(spread.median) + " (" + one(spread.low) + "-" + one(spread.high) + ")";
}

}  // namespace rorer_edazuri::bench
