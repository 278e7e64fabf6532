#pragma once
// The summary of repeated measurements: the median and the extremes.

#include <string>
#include <vector>

namespace benchmark {
class State;
}

namespace rorer_edazuri::bench {

struct Spread {
  double median = 0;
  double low = 0;
  double high = 0;
};

// The median (the mean of the two middle values for an even count) and the smallest and largest
// value; all zero for no values.
Spread spread_of(std::vector<double> values);

// The spread as three counters of a benchmark: `name`, `name_low` and `name_high`.
void count_spread(benchmark::State& state, const std::string& name, const Spread& spread);

// "median (low-high)", each value written with the printf `format` of one double.
std::string spread_text(const Spread& spread, const char* format);

}  // namespace rorer_edazuri::bench
