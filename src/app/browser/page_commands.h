#pragma once
// The page scripts of the front end's tab tools: the annotation layer, the page agent, the
// agent's bounded evaluation and find in page. Each is a fixed template whose placeholders are
// filled once, in order; a text put in is never searched again, so a placeholder inside a colour
// or inside code stays as it is. The checks on sizes and shapes all run here, before any page is
// touched.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "app/browser/annotate_command.h"
#include "base/result.h"

namespace rorer_edazuri::browser_webview {

// The front end's code for the annotation layer and the page agent.
inline constexpr std::size_t kMaxPageCodeBytes = 262144;
// The agent's page command ({"install": ..., "op": ...}) as compact JSON.
inline constexpr std::size_t kMaxAgentCommandBytes = 65536;
// Code handed to the agent's evaluate.
inline constexpr std::size_t kMaxEvalCodeBytes = 32000;
inline constexpr std::size_t kMaxFindQueryBytes = 1000;
// What of a start and a number command reaches the page: the colour's first 64 characters and
// the first 500 pairs.
inline constexpr std::size_t kMaxColorChars = 64;
inline constexpr std::size_t kMaxNumberPairs = 500;

// `template_text` with each placeholder's first occurrence after the previous one replaced, in
// order; nothing when a placeholder is missing.
struct Splice {
  std::string_view placeholder;
  std::string_view text;
};
std::optional<std::string> splice_template(std::string_view template_text, std::initializer_list<Splice> splices);

// The annotate script for `command`: "annotate code too large", or "bad annotate script".
base::Result<std::string> annotate_script(const AnnotateCommand& command);
// The page command the annotate script carries, as compact JSON (the code travels apart).
std::string annotate_page_command(const AnnotateCommand& command);

// The agent script: "agent code too large", "agent command too large" or "bad agent script".
base::Result<std::string> agent_script(const AgentCommand& command);

// The evaluation script: "bad document ref", "bad script id", "script too large" or "bad eval
// script", checked in that order.
base::Result<std::string> eval_script(std::string_view doc, std::string_view id, std::string_view code);
// A document reference: "r" and 1 to 15 ASCII digits. A script id: 1 to 64 ASCII letters, digits,
// '-' or '_'.
bool is_document_ref(std::string_view doc);
bool is_script_id(std::string_view id);

// The find step's script; nothing for an empty query or one over 1000 bytes (found: false).
std::optional<std::string> find_script(std::string_view query, bool backwards);

}  // namespace rorer_edazuri::browser_webview
