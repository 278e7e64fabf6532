#pragma once
// The summary of repeated measurements: the median and the extremes.

#include <vector>

namespace rorer_edazuri::bench {

struct Spread {
  double median = 0;
  double low = 0;
  double high = 0;
};

// The median (the mean of the two middle values for an even count) and the smallest and largest
// value; all zero for no values.
Spread spread_of(std::vector<double> values);

}  // namespace rorer_edazuri::bench
