#pragma once
// The machine's load, given beside a benchmark's figures: a figure holds at the load it was
// measured at. The benchmarks read it at every measurement and report the median and range.

namespace rorer_edazuri::bench {

// The load average over the last minute (threads running or waiting to run); 0 when unknown.
double load_average();

}  // namespace rorer_edazuri::bench
