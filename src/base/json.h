#pragma once
// JSON helpers over nlohmann/json: a strict reader for documents from outside, typed field access
// that refuses near-misses (a string where a number belongs, a float where an integer belongs), and
// ordered output where the key order is part of a format.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace rorer_edazuri::base {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// How deeply arrays and objects may nest in a document from outside. Copying, comparing and
// writing a value recurse once per level, so a hostile "[[[[..." a few hundred thousand levels
// deep would overflow the stack long after it was read; real documents stay far below this.
inline constexpr int kMaxJsonDepth = 512;

// Parses one JSON value. Refuses duplicate keys in any object, nesting deeper than kMaxJsonDepth
// and anything but white space after the value; the error says where the document went wrong.
Result<Json> parse_json_strict(std::string_view text);
Result<OrderedJson> parse_json_strict_ordered(std::string_view text);
// Parses leniently (duplicate keys: the last one wins), still refusing trailing text and nesting
// deeper than kMaxJsonDepth.
Result<Json> parse_json(std::string_view text);
// As parse_json, but a document that does not read says what went wrong and where reading
// stopped, in the words of a JSON reader: "<what> at line L column C" (both counted from 1).
Result<Json> parse_json_reporting_position(std::string_view text);
// " at line L column C" for the place just after the first `bytes` bytes of `text`.
std::string json_position(std::string_view text, std::size_t bytes);

// Field access on an object. `require_*` fail when the key is missing or the type differs;
// `optional_*` give nothing for a missing key or null and fail only on a wrong type.
Result<std::string> require_string(const Json& object, std::string_view key);
Result<bool> require_bool(const Json& object, std::string_view key);
Result<std::uint64_t> require_u64(const Json& object, std::string_view key);
Result<std::int64_t> require_i64(const Json& object, std::string_view key);
Result<std::optional<std::string>> optional_string(const Json& object, std::string_view key);
Result<std::optional<bool>> optional_bool(const Json& object, std::string_view key);
Result<std::optional<std::uint64_t>> optional_u64(const Json& object, std::string_view key);

// The JSON type name used in error texts ("a string", "an integer", ...).
std::string describe_json_type(const Json& value);

// JSON written by JavaScript may escape lone UTF-16 surrogates ("\ud800"), which are no Unicode
// text and which the reader refuses. Browsers read such a string with U+FFFD in their place; this
// rewrites each lone surrogate escape of the document to "\ufffd" and leaves the rest alone.
std::string replace_lone_surrogate_escapes(std::string_view text);

// Serialises compactly; invalid UTF-8 in strings is replaced rather than thrown on.
std::string dump_json(const Json& value);
std::string dump_json(const OrderedJson& value);
std::string dump_json_pretty(const OrderedJson& value);

}  // namespace rorer_edazuri::base
