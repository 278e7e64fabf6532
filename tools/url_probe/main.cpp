// url_probe: asks the shell's URL parser, for people and scripts. Reads one JSON request a line
// on standard input, {"input": "...", "base": "..."} (base optional), and writes one JSON answer a
// line, in order, on standard output:
//
//   $ echo '{"input": "HTTP://0x7f.1:80/a/../b"}' | url_probe
//   {"href":"http://127.0.0.1/b","origin":"http://127.0.0.1","host":"127.0.0.1","port":"",
//    "pathname":"/b","search":"","hash":"","public_host":"Local"}
//
// A URL that does not parse answers {"failure":true}; a line that is not a request answers
// {"error": "..."} and the tool goes on with the next line.

#include <iostream>
#include <string>

#include "url_probe/url_probe.h"

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Each answer goes out at once, for a person typing and for a script waiting on its line.
    std::cout << rorer_edazuri::url_probe::answer(line) << std::endl;
  }
  return std::cout ? 0 : 1;
}
