#include "common/machine_load.h"

#include <cstdlib>

namespace rorer_edazuri::bench {

double load_average() {
  double one_minute = 0;
  return getloadavg(&one_minute, 1) == 1 ? one_minute : 0;
}

}  // namespace rorer_edazuri::bench
