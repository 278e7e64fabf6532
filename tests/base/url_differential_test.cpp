// The URL parser through url_probe, against Node's URL on many generated inputs and against the
// Web Platform Tests' tables. Both run as real processes fed JSON request lines.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <iostream>
#include <map>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "base/url.h"
#include "base/url_tables.h"
#include "base/write_all.h"
#include "platform/process.h"
#include "support/process_helpers.h"

namespace rorer_edazuri {
namespace {

// Bounds the reading of a child's whole output, not of a single answer, so it has to cover all the
// generated inputs in one run.
constexpr auto kFilterLimit = std::chrono::minutes(5);
constexpr std::size_t kGeneratedInputs = 100'000;
// A fixed seed gives the same inputs on each run of one build, so a reported difference can be
// reproduced.
constexpr std::uint32_t kSeed = 20240524;

struct Request {
  std::string input;
  std::optional<std::string> base;
};

// JSON escapes control characters inside strings, so an input holding a newline still takes
// exactly one line. The base member is left out, not written as null, when the request has none.
std::string request_line(const Request& r) {
  base::OrderedJson line = base::OrderedJson::object();
  line["input"] = r.input;
  if (r.base) line["base"] = *r.base;
  return base::dump_json(line);
}

// Runs a program that answers each line of standard input with one line; its answer lines.
std::vector<std::string> run_filter(const std::string& program, const std::vector<std::string>& args,
                                    const std::string& input) {
  platform::Command command(program);
  command.args(args).stdin_mode(platform::Stdio::Pipe).stdout_mode(platform::Stdio::Pipe);
  auto child = platform::spawn(command);
  if (!child) throw std::runtime_error(program + ": " + child.error());
  base::UniqueFd in = child->take_stdin();
  base::UniqueFd out = child->take_stdout();
  // Writing happens on its own thread because both pipes have limited room: a child blocked on a
  // full output pipe stops reading its input, and a single thread that wrote everything first
  // would then wait forever.
  std::thread writer([&] {
    (void)base::write_all(in.get(), input);
    // Closing the pipe gives the child its end of input; without it a program that reads until the
    // end would not finish, and read_all would wait for its limit.
    in.reset();
  });
  const std::string output = testkit::read_all(out.get(), kFilterLimit);
  writer.join();
  auto status = child->wait_for(std::chrono::seconds(30));
  // Three outcomes are refused: a wait that fails, a wait that yields no status, and an exit that
  // is not a success. Output from such a run is thrown away, since it may be cut short.
  if (!status || !*status || !(*status)->success()) throw std::runtime_error(program + " did not end well");
  std::vector<std::string> lines;
  for (auto line : base::split(output, '\n')) lines.emplace_back(line);
  // Output that ends in a newline splits into one empty piece too many: "a\nb\n" gives "a", "b"
  // and "". Only that last piece is dropped; an empty line in the middle stays, so that answer i
  // still belongs to request i.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

std::string lines_of(const std::vector<Request>& requests) {
  std::string text;
  for (const auto& r : requests) text += request_line(r) + "\n";
  return text;
}

// --- the generator ---------------------------------------------------------------------------------

// Pieces of URLs where parsers are known to part ways. Right-to-left scripts are left out: Node's
// parser skips the bidi rule for left-to-right labels of a name that also holds right-to-left
// text, which browsers that follow the IDNA rules to the letter (and this parser) refuse.
constexpr std::string_view kSchemes[] = {
    "http", "https", "HTTP", "hTtPs", "ws", "wss", "ftp", "file", "foo", "sc", "data", "blob", "mailto",
    "javascript", "web+demo", "h\tttp"};
// Repeated entries act as weights, here and in the tables below: "://" fills three of the nine
// places, so a third of the draws give an ordinary separator and the rest an odd one.
constexpr std::string_view kSeparators[] = {"://", "://", "://", ":/", ":", ":\\\\", "://\\", ":///", ":\\/"};
constexpr std::string_view kUserinfo[] = {
    "", "", "", "", "user@", "user:pass@", "u@s@er@", "a:b:c@", "us#er@", ":@", "@", "%40@", "a%3Ab@", "\xC3\xA9:p\xC3\xA9@"};
constexpr std::string_view kHosts[] = {
    // names
    "example.com", "EXAMPLE.com.", "a.b.c", "localhost", "LOCALHOST.", "a..b", "ab--cd.com", "-a-.com", "x_y.com",
    "a\\b", "ex ample.com", "a^b", "a|b", "a%b", "xn--", "xn--a.com", "xn--zca.de", "xn--bcher-kva.de",
    "XN--BCHER-KVA.de",
    // numbers and dots
    "127.0.0.1", "0x7f.1", "0177.0.0.1", "2130706433", "127.1", "1.2.3", "0x100000000", "4294967295",
    "4294967296", "256.1", "1.256", "1.2.3.4.", "1.2.3.4..", "0x", "0X.0x", "09.1", "08", "1.2.3.4.5",
    "a.1", "1.a", "0.0.0.0", "999999999999999999999",
    // percent escapes
    "%31%32%37.0.0.1", "ex%41mple.com", "ex%2Emple", "%zz", "%", "a%00b", "%E2%93%9Bocalhost", "%C3%BC.de",
    // IPv6
    "[::1]", "[::]", "[::ffff:1.2.3.4]", "[1:2:3:4:5:6:1.2.3.4]", "[::1.2.3]", "[0:0::0:1]", "[::ffff:127.0.0.1]",
    "[64:ff9b::10.0.0.1]", "[fe80::1%25eth0]", "[1::2::3]", "[:1]", "[12345::]", "[::1.2.3.04]", "[FFFF::]",
    // full-width and IDNA characters
    "\xEF\xBD\x85\xEF\xBD\x98\xEF\xBD\x81\xEF\xBD\x8D\xEF\xBD\x90\xEF\xBD\x8C\xEF\xBD\x85\xEF\xBC\x8E\xEF\xBD\x83\xEF\xBD\x8F\xEF\xBD\x8D",
    "\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97\xEF\xBC\x8E\xEF\xBC\x90\xEF\xBC\x8E\xEF\xBC\x90\xEF\xBC\x8E\xEF\xBC\x91",
    "b\xC3\xBC" "cher.de", "fa\xC3\x9F.de", "\xE2\x93\x9B" "ocalhost", "\xE4\xBE\x8B\xE3\x81\x88.\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88",
    "\xCE\xA3\xCE\x91\xCE\xA3.gr", "a\xE2\x80\x8C" "b.com", "ex\xC2\xAD" "ample.com", "e\xCC\x81.com",
};
// Kept apart from kHosts because next() turns to this table for only one absolute input in eight.
constexpr std::string_view kMoreHosts[] = {
    "\xE2\x98\x95.com", "\xE3\x80\x82" "a", "a\xE3\x80\x82" "b", "\xEF\xBC\x85\xEF\xBC\x94\xEF\xBC\x91.com",
    "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.\xD1\x80\xD1\x84", "\xC3\x85ngstr\xC3\xB6m.se",
    "\xE0\xA4\x95\xE0\xA5\x8D\xE2\x80\x8D.in", "I\xCC\x87.tr"};
// Holds both sides of the 16-bit limit (65535 and 65536), the default ports of http, https and
// ftp, leading zeros, and text that is no number.
constexpr std::string_view kPorts[] = {
    "", "", "", "", ":", ":0", ":80", ":443", ":21", ":8080", ":65535", ":65536", ":0080", ":99999999999", ":8o", ":-1"};
constexpr std::string_view kPaths[] = {
    "", "/", "/", "/a/b", "/a/../b", "/./x", "/a/%2e%2E/y", "\\x\\y", "/a b", "/\xC3\xA9", "/C:/x", "/C|/x",
    "//double", "/..", "/%zz", "/{}", "/^|`", "/a/./../../b/", "/.%2e", "/\"<>"};
constexpr std::string_view kQueries[] = {"", "", "", "?", "?a=b", "?a b", "?'q'", "?\xC3\xA9", "?#", "?\"<>`"};
constexpr std::string_view kFragments[] = {"", "", "", "#", "#x y", "#`b`", "#\xC3\xA9", "#a#b"};
// The bases differ in kind: ordinary hierarchical ones, a file path with a drive letter, a scheme
// browsers do not know, and an opaque path that most references cannot be resolved against.
constexpr std::string_view kBases[] = {
    "http://example.com/a/b?c#d", "file:///C:/a/b", "foo://host/a/b", "data:text/plain,x", "https://u:p@h:8443/p/q",
    "file://server/share/x"};
constexpr std::string_view kRelatives[] = {
    "../x", "//host/p", "?q", "#f", "x", "\\\\y\\z", "/abs", "", "C:/x", "file:x", "http:x", "https:/y", "..",
    "./a/../b", "/.//p", "\\"};

// URL parsers remove these three wherever they stand, even inside a scheme or a host, so inserting
// one should leave the meaning unchanged.
constexpr std::string_view kTabsAndNewlines[] = {"\t", "\n", "\r"};
constexpr std::string_view kLeadingJunk[] = {" ", "\x01", "\x1F "};
// The space and the newline are stripped from the end of a URL, but 0x7F lies outside the stripped
// range and stays part of the input.
constexpr std::string_view kTrailingJunk[] = {" ", "\x7F", "\n"};

// Builds requests by joining random table entries and then damaging some of them. Every draw
// advances the one engine, so adding or removing a draw, or resizing a table, changes the inputs
// that follow.
class InputGenerator {
 public:
  explicit InputGenerator(std::uint32_t seed) : rng_(seed) {}

  Request next() {
    Request r;
    // About one request in twelve is a relative reference with a base; the others are absolute and
    // carry none. A reference also gets a path and a query, so "../x" can become "../x/a/b?a=b".
    if (chance(12)) {
      r.base = std::string(pick(kBases));
      r.input = std::string(pick(kRelatives)) + std::string(pick(kPaths)) + std::string(pick(kQueries));
    } else {
      r.input = std::string(pick(kSchemes)) + std::string(pick(kSeparators)) + std::string(pick(kUserinfo)) +
                std::string(chance(8) ? pick(kMoreHosts) : pick(kHosts)) + std::string(pick(kPorts)) +
                std::string(pick(kPaths)) + std::string(pick(kQueries)) + std::string(pick(kFragments));
    }
    // The four changes are drawn independently and may pile up on one input. The junk is added
    // last, so the inserted tab or newline falls within the URL itself and not within the junk.
    if (chance(15)) insert_at_random(r.input, pick(kTabsAndNewlines));
    if (chance(20)) replace_one(r.input, '/', '\\');
    if (chance(20)) r.input = std::string(pick(kLeadingJunk)) + r.input;
    if (chance(20)) r.input += pick(kTrailingJunk);
    return r;
  }

 private:
  bool chance(int one_in) { return std::uniform_int_distribution<int>(1, one_in)(rng_) == 1; }

  std::string_view pick(std::span<const std::string_view> items) {
    // Both bounds of the distribution are inclusive, hence size() - 1. The table must not be
    // empty, or the subtraction would wrap round to a huge index.
    return items[std::uniform_int_distribution<std::size_t>(0, items.size() - 1)(rng_)];
  }

  // At a character boundary, so the text stays UTF-8.
  void insert_at_random(std::string& text, std::string_view what) {
    // The upper bound is size() itself, so the text may also go at the very end. In a two-byte
    // character at offset 0, a draw of 1 hits the continuation byte and moves on to 2.
    std::size_t at = std::uniform_int_distribution<std::size_t>(0, text.size())(rng_);
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    text.insert(at, what);
  }

  void replace_one(std::string& text, char from, char to) {
    // The search starts at a random offset so that later occurrences are hit too. When none
    // follows that offset the text stays as it was, so fewer than one input in twenty really
    // changes.
    const std::size_t at = text.find(from, std::uniform_int_distribution<std::size_t>(0, text.size())(rng_));
    if (at != std::string::npos) text[at] = to;
  }

  // Holds the generator's whole state between calls to next().
  std::mt19937 rng_;
};

// --- comparing answers -----------------------------------------------------------------------------

constexpr std::array<const char*, 7> kComparedFields = {"href", "origin", "host", "port", "pathname", "search", "hash"};

// The first difference between two answers, or empty.
std::string difference(const base::Json& ours, const base::Json& reference) {
  const bool we_fail = ours.contains("failure");
  const bool they_fail = reference.contains("failure");
  // When only one side fails there are no fields to compare, so the disagreement itself is the
  // difference. Two failures count as agreement, whatever else the answers hold.
  if (we_fail != they_fail) return we_fail ? "we fail, Node parses " + base::dump_json(reference) : "we parse, Node fails";
  if (we_fail) return {};
  for (const char* field : kComparedFields) {
    // The two defaults differ on purpose: a field missing from both answers compares "?" with "!"
    // and is reported, where equal defaults would let it pass unseen.
    if (ours.value(field, "?") != reference.value(field, "!")) {
      return std::string(field) + ": ours \"" + ours.value(field, "?") + "\", Node \"" + reference.value(field, "!") + "\"";
    }
  }
  return {};
}

// Gives the library's result the same shape as a line from url_probe, with a member for each of
// kComparedFields, so that difference() can take either.
base::Json library_answer(const Request& r) {
  auto url = r.base ? base::Url::parse(r.input, *r.base) : base::Url::parse(r.input);
  if (!url) return {{"failure", true}};
  return {{"href", url->href()},       {"origin", url->origin().serialize()}, {"host", url->host_with_port()},
          {"port", url->port_text()},  {"pathname", url->pathname()},          {"search", url->search()},
          {"hash", url->hash()}};
}

bool same_except(const base::Json& a, const base::Json& b, std::initializer_list<const char*> skipped) {
  for (const char* field : kComparedFields) {
    // The names are compared as text, since comparing the const char* values would only compare
    // addresses.
    if (std::find_if(skipped.begin(), skipped.end(), [&](const char* s) { return std::string_view(s) == field; }) ==
            skipped.end() &&
        a.value(field, "?") != b.value(field, "!")) {
      return false;
    }
  }
  return true;
}

// Where Node's parser departs from the URL rules, answered with the reason; empty when the
// difference is not one of these. Each is narrow, and url_test.cpp pins the rule's own answer.
std::string known_node_departure(const Request& r, const base::Json& ours, const base::Json& node) {
  // Lower case lets one search find both "%2e" and "%2E". Tabs and newlines go because parsers
  // ignore them, so "/\t." must count as a dot segment too.
  std::string lower_input = base::ascii_lower(r.input);
  std::erase_if(lower_input, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
  // A base with an opaque path ("data:text/plain,x") has nothing to resolve a relative reference
  // against, so only "#..." parses; Node resolves some references with "?" against it anyway.
  if (ours.contains("failure") && !node.contains("failure") && r.base) {
    auto base_url = base::Url::parse(*r.base);
    // A reference that starts with '#' is not excused, because it does resolve against an opaque
    // base; failing there is a real difference.
    if (base_url && base_url->has_opaque_path() && !base::trim(r.input).starts_with('#')) {
      return "Node resolves a reference against a base with an opaque path";
    }
  }
  // The remaining explanations compare paths, so a failure on either side that got this far stays
  // unexplained.
  if (ours.contains("failure") || node.contains("failure")) return {};
  const std::string our_path = ours.value("pathname", "");
  const std::string node_path = node.value("pathname", "");
  // "foo://host/.." keeps the empty segment the ".." leaves ("foo://host/"); Node drops it when
  // the dot segment comes first in a URL of a scheme browsers do not know.
  const bool has_dot_segment = lower_input.find("/.") != std::string::npos || lower_input.find("/%2e") != std::string::npos ||
                               lower_input.find("\\.") != std::string::npos || lower_input.find("\\%2e") != std::string::npos;
  // The href contains the path and has to differ with it, so both are skipped while the other five
  // fields must agree. Our own href is parsed again to learn whether the scheme is special, as the
  // answer does not say.
  if (has_dot_segment && our_path == "/" && node_path.empty() && same_except(ours, node, {"href", "pathname"}) &&
      !base::Url::parse(ours.value("href", ""))->is_special()) {
    return "Node drops the empty path segment left by a leading dot segment";
  }
  // Only a letter and a colon (or bar) make a Windows drive letter that ".." cannot remove from a
  // file path; Node keeps any first segment that merely begins so ("/a:b:c@host/..").
  if (ours.value("href", "").starts_with("file:") && node_path.size() > our_path.size() + 3 &&
      node_path.ends_with(our_path) && same_except(ours, node, {"href", "pathname"})) {
    // Cuts out what Node kept in front of our path, without its leading slash. For "/a:b:c@host/"
    // against "/", that is 12 - 1 - 1 = 10 characters, "a:b:c@host".
    const std::string_view segment = std::string_view(node_path).substr(1, node_path.size() - our_path.size() - 1);
    // A true drive letter such as "C:" has two characters and is not excused here. The segment may
    // hold no slash, so only a single extra segment is explained.
    const bool drive_like = segment.size() > 2 && std::isalpha(static_cast<unsigned char>(segment[0])) &&
                            (segment[1] == ':' || segment[1] == '|') && segment.find('/') == std::string_view::npos;
    if (drive_like) return "Node takes a first file path segment that begins like a drive letter for one";
  }
  return {};
}

TEST(UrlDifferential, AgreesWithNodeOnGeneratedInputs) {
  InputGenerator generator(kSeed);
  std::vector<Request> requests;
  requests.reserve(kGeneratedInputs);
  for (std::size_t i = 0; i < kGeneratedInputs; ++i) requests.push_back(generator.next());
  const std::string input = lines_of(requests);

  const auto reference = run_filter(BRIX_NODE, {BRIX_URL_REFERENCE_SCRIPT}, input);
  const auto tool = run_filter(BRIX_URL_PROBE, {}, input);
  // Answers are matched to requests by position alone, so a missing or extra line would shift
  // every later comparison; the test stops here instead.
  ASSERT_EQ(reference.size(), requests.size());
  ASSERT_EQ(tool.size(), requests.size());

  int reported = 0;
  std::size_t accepted = 0;
  std::map<std::string, int> departures;
  const auto report = [&](const Request& r, const std::string& what) {
    // Only the first 25 differences are printed, but the counter goes on, so the check after the
    // loop shows how many there were.
    if (reported++ < 25) ADD_FAILURE() << "input " << request_line(r) << ": " << what;
  };
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const Request& r = requests[i];
    const auto node = base::parse_json(reference[i]);
    const auto ours = base::parse_json(tool[i]);
    ASSERT_TRUE(node && ours) << reference[i] << " / " << tool[i];
    if (auto d = difference(*ours, *node); !d.empty()) {
      if (auto reason = known_node_departure(r, *ours, *node); !reason.empty()) {
        // Explained departures do not fail the test; they are counted by reason and printed at the
        // end, where a sudden rise can be noticed.
        ++departures[reason];
      } else {
        report(r, d);
      }
    }
    // The tool is the library: the same answers in the same order.
    if (auto d = difference(library_answer(r), *ours); !d.empty()) report(r, "(library against url_probe) " + d);
    // Every URL that parses reads back as itself.
    auto url = r.base ? base::Url::parse(r.input, *r.base) : base::Url::parse(r.input);
    if (!url) continue;
    ++accepted;
    // An href is absolute, so it is parsed without the base even when the request had one.
    auto again = base::Url::parse(url->href());
    if (!again || *again != *url) report(r, "does not read back: " + url->href());
  }
  EXPECT_EQ(reported, 0) << "differences in all";
  for (const auto& [reason, count] : departures) std::cout << count << " inputs: " << reason << "\n";
  // The generator must keep producing both kinds, or it tests little.
  EXPECT_GT(accepted, kGeneratedInputs / 4);
  // With 100,000 inputs the accepted count must lie strictly between 25,000 and 90,000.
  EXPECT_LT(accepted, kGeneratedInputs * 9 / 10);
}

TEST(UrlProbe, AnswersTheTables) {
  auto cases = url_tables::url_table_cases();
  const auto idna = url_tables::idna_table_cases();
  // Both tables go through one run of the tool, so their combined order has to match the order of
  // the requests.
  cases.insert(cases.end(), idna.begin(), idna.end());
  std::vector<Request> requests;
  for (const auto& c : cases) requests.push_back({c.input, c.base});
  const auto answers = run_filter(BRIX_URL_PROBE, {}, lines_of(requests));
  ASSERT_EQ(answers.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto json = base::parse_json(answers[i]);
    ASSERT_TRUE(json) << answers[i];
    std::optional<url_tables::UrlAnswer> answer;
    if (!json->contains("failure")) {
      const auto field = [&](const char* name) { return json->at(name).get<std::string>(); };
      // The tool's answer lacks the protocol, username, password and hostname, so the same case is
      // parsed here to fill them in.
      auto url = cases[i].base ? base::Url::parse(cases[i].input, *cases[i].base) : base::Url::parse(cases[i].input);
      ASSERT_TRUE(url);  // the fields the tool does not write come from the library
      answer = url_tables::UrlAnswer{field("href"), field("origin"), url->protocol(), url->username(),
                                     url->password(), field("host"), url->hostname(), field("port"),
                                     field("pathname"), field("search"), field("hash")};
    }
    const std::string d = url_tables::compare(cases[i], answer);
    const bool known = url_tables::expected_url_differences().contains(cases[i].input) ||
                       url_tables::expected_idna_differences().contains(cases[i].input);
    // The check works both ways: an unlisted case must match, and a listed one must still differ,
    // so an entry that no longer applies fails the test until it is removed. Entries are looked up
    // by input alone, whatever the base.
    EXPECT_EQ(d.empty(), !known) << cases[i].input << ": " << d;
  }
}

// Separates two kinds of bad line: one that is no usable request gets "error", while a sound
// request whose URL does not parse gets "failure". Good lines stand between and after them, which
// shows that neither kind stops the tool or shifts its answers.
TEST(UrlProbe, AnswersEveryLineInOrderAndGoesOnAfterBadOnes) {
  const std::string input =
      "{\"input\": \"HTTP://0x7f.1:80/a/../b\"}\n"
      "not json\n"
      "{\"input\": \"../c?d#e\", \"base\": \"https://example.com:8443/a/b\"}\n"
      "[1, 2]\n"
      "{\"input\": \"http://exa mple.com/\"}\n"
      "{\"base\": \"http://x/\"}\n"
      "{\"input\": \"https://b\\u00fccher.example/\"}\n"
      "{\"input\": \"x\", \"base\": \"not a base\"}\n"
      "{\"input\": \"mailto:a@b\"}\n"
      "{\"input\": \"http://[fd00::1]/\"}\n";
  const auto lines = run_filter(BRIX_URL_PROBE, {}, input);
  ASSERT_EQ(lines.size(), 10u);
  // 0x7f is 127 and the last number fills the remaining three bytes, giving 127.0.0.1. Port 80 is
  // the default for http and disappears, and "/a/../b" shrinks to "/b".
  EXPECT_EQ(lines[0],
            R"({"href":"http://127.0.0.1/b","origin":"http://127.0.0.1","host":"127.0.0.1","port":"",)"
            R"("pathname":"/b","search":"","hash":"","public_host":"Local"})");
  EXPECT_TRUE(base::parse_json(lines[1])->contains("error"));
  // The last segment of "/a/b" is dropped first, leaving "/a/", and ".." then removes "a", so
  // "../c" ends up as "/c". Port 8443 stays because it is not the default for https.
  EXPECT_EQ(lines[2],
            R"({"href":"https://example.com:8443/c?d#e","origin":"https://example.com:8443","host":"example.com:8443",)"
            R"("port":"8443","pathname":"/c","search":"?d","hash":"#e","public_host":"example.com"})");
  EXPECT_TRUE(base::parse_json(lines[3])->contains("error"));
  EXPECT_EQ(lines[4], R"({"failure":true})");
  EXPECT_TRUE(base::parse_json(lines[5])->contains("error"));
  EXPECT_EQ(base::parse_json(lines[6])->at("public_host"), "xn--bcher-kva.example");
  EXPECT_EQ(lines[7], R"({"failure":true})");
  // A mailto URL parses but has no host, so this is an ordinary answer and not a failure.
  EXPECT_EQ(base::parse_json(lines[8])->at("public_host"), "Invalid");
  EXPECT_EQ(base::parse_json(lines[9])->at("public_host"), "Local");
}

}  // namespace
}  // namespace rorer_edazuri
