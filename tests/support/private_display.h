#pragma once
// Display numbers for a private X server of a test process, in the order to try them.
//
// The number is named rather than left to the server to find: a searching server takes the lowest
// free display, which is the one a server that is just ending has given up, and that server's
// exit then removes the socket file the new server has just made. A display without its socket
// file is out of reach from a private network namespace (only the file is shared with it). Spread
// by process id, parallel tests rarely even try the same numbers, and a server started on a named
// display takes its lock before it makes any socket, so a taken number only fails the attempt.

#include <unistd.h>

#include <vector>

namespace rorer_edazuri::testkit {

inline std::vector<int> private_display_numbers() {
  const int first = 200 + static_cast<int>(::getpid() % 600);
  std::vector<int> numbers;
  for (int n = 0; n < 64; ++n) numbers.push_back(first + n);
  return numbers;
}

}  // namespace rorer_edazuri::testkit
