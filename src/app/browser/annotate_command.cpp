/*
 * Turns a command's JSON argument into a typed value and stops at the first part that does not
 * fit. The AnnotateCommand reader matches the tag, then read_variant fetches that variant's
 * members through the small field readers. Their errors are passed up unchanged, so the caller
 * sees the message of the first failing member. The AgentCommand reader checks only that `op` is
 * an object and leaves its contents alone.
 */
#include "app/browser/annotate_command.h"

#include <fmt/format.h>

#include <limits>
#include <string_view>

namespace rorer_edazuri::host {

namespace {

namespace bw = browser_webview;

// The names read_variant branches on. The unknown-variant message spells them out again, so a new
// name has to be added in all three places.
constexpr std::string_view kVariants[] = {"install", "start", "stop", "forget", "number", "poll"};

// The pointer leads into `object`, which must outlive it. A member that is present but null counts
// as found; the type check that follows decides about it.
base::Result<const base::Json*> field(const base::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return base::err(fmt::format("missing field `{}`", key));
  return &*it;
}

base::Result<std::string> string_field(const base::Json& object, const char* key) {
  auto value = field(object, key);
  if (!value) return std::move(value).take_error();
  return ArgReader<std::string>::read(**value);
}

// An integer 0 to 4294967295; a negative or larger one is a wrong value, a fraction a wrong type.
base::Result<std::uint32_t> read_u32(const base::Json& value) {
  // 4294967295 passes; 4294967296 is still an unsigned number but fails the range test.
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
      return static_cast<std::uint32_t>(value.get<std::uint64_t>());
    }
    return base::err(invalid_value(value, "u32"));
  }
  // Integers held as signed, such as -1, end here as wrong values; 1.5 or "7" falls through to the
  // type error.
  if (value.is_number_integer()) return base::err(invalid_value(value, "u32"));
  return base::err(invalid_type(value, "u32"));
}

base::Result<std::array<std::uint32_t, 2>> read_pair(const base::Json& value) {
  if (!value.is_array()) return base::err(invalid_type(value, "a tuple of size 2"));
  if (value.size() != 2) return base::err(fmt::format("invalid length {}, expected a tuple of size 2", value.size()));
  std::array<std::uint32_t, 2> pair{};
  for (std::size_t i = 0; i < 2; ++i) {
    auto number = read_u32(value[i]);
    if (!number) return std::move(number).take_error();
    pair[i] = *number;
  }
  return pair;
}

// `tag` must be one of kVariants: whatever no branch matches is read as Poll, so a name added to
// the list without a branch here would silently poll.
base::Result<bw::AnnotateCommand> read_variant(std::string_view tag, const base::Json& object) {
  if (tag == "install") {
    auto code = string_field(object, "code");
    if (!code) return std::move(code).take_error();
    return bw::AnnotateCommand(bw::annotate::Install{std::move(*code)});
  }
  if (tag == "start") {
    auto color = string_field(object, "color");
    if (!color) return std::move(color).take_error();
    return bw::AnnotateCommand(bw::annotate::Start{std::move(*color)});
  }
  if (tag == "stop") return bw::AnnotateCommand(bw::annotate::Stop{});
  if (tag == "forget") {
    auto value = field(object, "id");
    if (!value) return std::move(value).take_error();
    auto id = read_u32(**value);
    if (!id) return std::move(id).take_error();
    return bw::AnnotateCommand(bw::annotate::Forget{*id});
  }
  if (tag == "number") {
    auto value = field(object, "numbers");
    if (!value) return std::move(value).take_error();
    if (!(*value)->is_array()) return base::err(invalid_type(**value, "a sequence"));
    bw::annotate::Number number;
    // One bad pair refuses the whole command. An empty array is accepted, and pairs keep their
    // order, repeats included.
    for (const auto& item : **value) {
      auto pair = read_pair(item);
      if (!pair) return std::move(pair).take_error();
      number.numbers.push_back(*pair);
    }
    return bw::AnnotateCommand(std::move(number));
  }
  return bw::AnnotateCommand(bw::annotate::Poll{});
}

}  // namespace

base::Result<bw::AnnotateCommand> ArgReader<bw::AnnotateCommand>::read(const base::Json& value) {
  if (!value.is_object()) return base::err(invalid_type(value, "internally tagged enum AnnotateCommand"));
  auto tag = field(value, "command");
  if (!tag) return std::move(tag).take_error();
  // Checked before get_ref, which needs the value to be a string.
  if (!(*tag)->is_string()) return base::err(invalid_type(**tag, "variant identifier"));
  const auto& name = (*tag)->get_ref<const std::string&>();
  for (auto known : kVariants) {
    if (name == known) return read_variant(known, value);
  }
  // Names match exactly: "Start" and "POLL" are none of them.
  return base::err(fmt::format("unknown variant `{}`, expected one of `install`, `start`, `stop`, `forget`, `number`, `poll`", name));
}

base::Result<bw::AgentCommand> ArgReader<bw::AgentCommand>::read(const base::Json& value) {
  if (!value.is_object()) return base::err(invalid_type(value, "struct AgentCommand"));
  auto op = field(value, "op");
  if (!op) return std::move(op).take_error();
  if (!(*op)->is_object()) return base::err(invalid_type(**op, "a map"));
  // `op` is copied, so the command does not depend on the argument's lifetime.
  bw::AgentCommand command{**op, std::nullopt};
  // Null is treated like an absent member; anything else must read as a string, or the call is
  // refused.
  if (auto code = value.find("code"); code != value.end() && !code->is_null()) {
    auto text = ArgReader<std::string>::read(*code);
    if (!text) return std::move(text).take_error();
    command.code = std::move(*text);
  }
  return command;
}

}  // namespace rorer_edazuri::host
