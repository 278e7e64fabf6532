#pragma once
// The URL parser's shared test tables (tests/base/url_data: the Web Platform Tests' URL and IDNA
// tables) and the comparison of one case with what a parser answered, so that the library and the
// url_probe tool are held to the same cases.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace rorer_edazuri::url_tables {

// One parse as a browser's URL object shows it; nothing for a failure.
struct UrlAnswer {
  std::string href, origin, protocol, username, password, host, hostname, port, pathname, search, hash;
};

// One case of a table: the input, its base (if any), and what must come out.
struct UrlCase {
  std::string input;
  std::optional<std::string> base;
  base::Json expected;  // the table's object: "failure", or the fields of UrlAnswer
};

std::vector<UrlCase> url_table_cases();
// The IDNA table's cases, each turned into the URL "https://<input>/x" that browsers test them
// through, with the expected answer of that URL.
std::vector<UrlCase> idna_table_cases();

// Cases this parser is known to answer differently, with the reason; every other case must match.
const std::map<std::string, std::string>& expected_url_differences();
const std::map<std::string, std::string>& expected_idna_differences();

// The first field in which the answer differs from the case, as a sentence; empty when it matches.
std::string compare(const UrlCase& c, const std::optional<UrlAnswer>& answer);

}  // namespace rorer_edazuri::url_tables
