/*
 * Turns two JSON tables into UrlCase values and judges a parser's answer against them. Both
 * builders read through load(), which throws when a table cannot be opened or parsed, so a missing
 * table cannot pass for an empty one. URL entries serve as their own expectation, while name
 * entries are rebuilt into URLs with an expected object of the same form. That lets compare()
 * treat both kinds alike.
 */
#include "base/url_tables.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace rorer_edazuri::url_tables {

namespace {

base::Json load(const std::string& name) {
  const std::string path = std::string(BRIX_URL_DATA_DIR) + "/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  // The tables hold lone surrogates, which a browser reads as U+FFFD before parsing.
  auto json = base::parse_json(base::replace_lone_surrogate_escapes(text.str()));
  if (!json) throw std::runtime_error(path + ": " + json.error());
  return std::move(*json);
}

// The table tests names, so characters that would end the host of the test URL are escaped; the
// host parser decodes them again and then judges them.
std::string encode_host_ending_characters(const std::string& input) {
  // A '%' passes through unchanged, so escapes already in the input are decoded along with the new
  // ones: "a/b%41" becomes "a%2Fb%41".
  std::string out;
  for (char c : input) {
    switch (c) {
      case ':': out += "%3A"; break;
      case '/': out += "%2F"; break;
      case '?': out += "%3F"; break;
      case '#': out += "%23"; break;
      case '\\': out += "%5C"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::vector<UrlCase> url_table_cases() {
  std::vector<UrlCase> cases;
  for (const auto& entry : load("urltestdata.json")) {
    if (!entry.is_object()) continue;  // comments
    UrlCase c{entry.at("input").get<std::string>(), std::nullopt, entry};
    // A base that is absent or null leaves c.base empty, and the input is then parsed on its own.
    if (entry.contains("base") && entry.at("base").is_string()) c.base = entry.at("base").get<std::string>();
    cases.push_back(std::move(c));
  }
  return cases;
}

std::vector<UrlCase> idna_table_cases() {
  std::vector<UrlCase> cases;
  for (const auto& entry : load("IdnaTestV2.json")) {
    if (!entry.is_object()) continue;
    const auto input = entry.at("input").get<std::string>();
    if (input.empty()) continue;  // "https:///x" would test the empty host, not the name
    base::Json expected = base::Json::object();
    if (entry.at("output").is_null()) {
      expected["failure"] = true;
    } else {
      const auto output = entry.at("output").get<std::string>();
      // The expected object names only what the table settles; compare() skips the fields it
      // lacks, such as the port.
      expected["href"] = "https://" + output + "/x";
      expected["host"] = output;
      expected["hostname"] = output;
      expected["pathname"] = "/x";
    }
    cases.push_back({"https://" + encode_host_ending_characters(input) + "/x", std::nullopt, std::move(expected)});
  }
  return cases;
}

// Keyed by the exact input text, with the reason as the value. The map is a function-local static,
// so the returned reference stays valid until the program ends.
const std::map<std::string, std::string>& expected_url_differences() {
  static const std::map<std::string, std::string> differences = {};
  return differences;
}

const std::map<std::string, std::string>& expected_idna_differences() {
  static const std::map<std::string, std::string> differences = {};
  return differences;
}

std::string compare(const UrlCase& c, const std::optional<UrlAnswer>& answer) {
  const bool must_fail = c.expected.contains("failure");
  // A case that must fail is settled before any field is read, as its object need not hold an
  // href.
  if (must_fail) return answer ? "parsed as " + answer->href + " but must fail" : std::string();
  if (!answer) return "failed but must parse as " + c.expected.at("href").get<std::string>();
  const std::pair<const char*, const std::string*> fields[] = {
      {"href", &answer->href},         {"origin", &answer->origin}, {"protocol", &answer->protocol},
      {"username", &answer->username}, {"password", &answer->password}, {"host", &answer->host},
      {"hostname", &answer->hostname}, {"port", &answer->port},     {"pathname", &answer->pathname},
      {"search", &answer->search},     {"hash", &answer->hash},
  };
  for (const auto& [name, value] : fields) {
    if (!c.expected.contains(name)) continue;
    const auto want = c.expected.at(name).get<std::string>();
    // Stops at the first mismatch in the order listed, so a wrong host usually shows up as a wrong
    // href.
    if (*value != want) return std::string(name) + " is \"" + *value + "\", expected \"" + want + "\"";
  }
  return {};
}

}  // namespace rorer_edazuri::url_tables
