/*
 * Builds the JavaScript text for the tab tools; nothing here runs it. The template builders check
 * the limits, turn the command's data into JSON or quoted text, and let splice_template set that
 * and the caller's code into a fixed script. The annotation and agent scripts keep their state on
 * the window under a symbol key, so a later command finds what an earlier one installed. The find
 * script is joined directly, without a template.
 */
#include "app/browser/page_commands.h"

#include "base/json.h"
#include "base/text.h"
#include "app/browser/browser_views.h"

namespace rorer_edazuri::browser_webview {

namespace {

// The annotation layer: a holder on the window (in the shell's world) with the layer the front
// end's code returns and the queue of what it posts, drained by every command.
constexpr std::string_view kAnnotateTemplate = R"JS((() => {
  const key = Symbol.for("vozev.annotate");
  const command = __COMMAND__;
  let holder = window[key];
  if (!holder && command.command === "install") {
    try {
      const queue = [];
      const post = (message) => {
        if (!message || message.type !== "annotate") return;
        if (message.event === "rects") {
          const earlier = queue.findIndex((queued) => queued.event === "rects");
          if (earlier >= 0) queue.splice(earlier, 1);
        }
        if (queue.length < 200) queue.push(message);
      };
      const annotation = (function (post) {
__CODE__
      })(post);
      holder = { queue, annotation };
      Object.defineProperty(window, key, { value: holder, configurable: true, writable: false, enumerable: false });
    } catch (error) {
      holder = undefined;
    }
  }
  if (!holder) return JSON.stringify({ installed: false, events: [] });
  switch (command.command) {
    case "start": holder.annotation.start(command.color); break;
    case "stop": holder.annotation.stop(); break;
    case "forget": holder.annotation.forget(command.id); break;
    case "number": holder.annotation.number(command.numbers); break;
  }
  const events = holder.queue.splice(0, holder.queue.length);
  return JSON.stringify({ installed: true, events });
})())JS";

// The page agent: its code runs once, when the page has none; then its run answers the op.
constexpr std::string_view kAgentTemplate = R"JS((() => {
  const key = Symbol.for("vozev.agent");
  const command = __COMMAND__;
  if (window[key] == null && command.install) {
    try {
__CODE__
    } catch (error) {
    }
  }
  const agent = window[key];
  if (agent == null) return JSON.stringify({ installed: false, result: null });
  return JSON.stringify({ installed: true, result: agent.run(command.op) });
})())JS";

// Code reaches the agent's evaluate only for a document the agent itself approves.
constexpr std::string_view kEvalTemplate = R"JS((() => {
  const agent = window[Symbol.for("vozev.agent")];
  if (!agent || typeof agent.owns !== "function" || agent.owns(__DOC__) !== true) {
    throw new Error("not the approved document");
  }
})();
JSON.stringify({ installed: true, result: window[Symbol.for("vozev.agent")].evaluate(__ID__, __DOC__, async () => {
__CODE__
}) });)JS";

// Adds the quotes and escapes nothing, so a caller must first make sure the text holds no quote,
// backslash or line break.
std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace

// Walks the template once from left to right, copying the text before each placeholder and then
// its replacement. With "a X b Y" and X=1, Y=2 the result is "a 1 b 2"; listing Y before X gives
// nothing, because the search for X starts after Y.
std::optional<std::string> splice_template(std::string_view template_text, std::initializer_list<Splice> splices) {
  std::string script;
  std::size_t from = 0;
  for (const auto& splice : splices) {
    const auto at = template_text.find(splice.placeholder, from);
    if (at == std::string_view::npos) return std::nullopt;
    script.append(template_text.substr(from, at - from));
    script.append(splice.text);
    // Moves on in the template, not in the output, which is why inserted text is never scanned for
    // placeholders.
    from = at + splice.placeholder.size();
  }
  script.append(template_text.substr(from));
  return script;
}

std::string annotate_page_command(const AnnotateCommand& command) {
  base::Json page;
  std::visit(
      [&](const auto& variant) {
        using T = std::decay_t<decltype(variant)>;
        // The names set in this chain must match the strings the annotation template compares
        // with, "install" in its condition and the rest in its switch; a mismatch raises no error
        // and the command is just not carried out.
        if constexpr (std::is_same_v<T, annotate::Install>) {
          page["command"] = "install";
        } else if constexpr (std::is_same_v<T, annotate::Start>) {
          page["command"] = "start";
          page["color"] = std::string(base::utf8_prefix(variant.color, kMaxColorChars));
        } else if constexpr (std::is_same_v<T, annotate::Stop>) {
          page["command"] = "stop";
        } else if constexpr (std::is_same_v<T, annotate::Forget>) {
          page["command"] = "forget";
          page["id"] = variant.id;
        } else if constexpr (std::is_same_v<T, annotate::Number>) {
          page["command"] = "number";
          // The reference is to the array stored inside the page object, so the pairs pushed below
          // land in the command itself.
          auto& numbers = page["numbers"] = base::Json::array();
          for (std::size_t i = 0; i < variant.numbers.size() && i < kMaxNumberPairs; ++i) {
            numbers.push_back({variant.numbers[i][0], variant.numbers[i][1]});
          }
        } else {
          // The template's switch has no case for "poll", so such a command does nothing but drain
          // and return the queued events.
          page["command"] = "poll";
        }
      },
      command);
  return base::dump_json(page);
}

base::Result<std::string> annotate_script(const AnnotateCommand& command) {
  const auto* install = std::get_if<annotate::Install>(&command);
  // Other commands carry no code: the size check then sees 0 bytes and the code placeholder is
  // filled with nothing, which does no harm as the page runs that part for "install" alone.
  const std::string_view code = install ? std::string_view(install->code) : std::string_view();
  if (code.size() > kMaxPageCodeBytes) return base::err("annotate code too large");
  const auto page_command = annotate_page_command(command);
  auto script = splice_template(kAnnotateTemplate, {{"__COMMAND__", page_command}, {"__CODE__", code}});
  if (!script) return base::err("bad annotate script");
  return std::move(*script);
}

base::Result<std::string> agent_script(const AgentCommand& command) {
  const std::string_view code = command.code ? std::string_view(*command.code) : std::string_view();
  if (code.size() > kMaxPageCodeBytes) return base::err("agent code too large");
  // Missing code and empty code both give install false, so the script then uses an agent already
  // in the page or reports installed false.
  const auto page_command = base::dump_json(base::Json{{"install", !code.empty()}, {"op", command.op}});
  // Measured after serialising, since escaping can make the op longer than it was and the limit is
  // on the text sent to the page.
  if (page_command.size() > kMaxAgentCommandBytes) return base::err("agent command too large");
  auto script = splice_template(kAgentTemplate, {{"__COMMAND__", page_command}, {"__CODE__", code}});
  if (!script) return base::err("bad agent script");
  return std::move(*script);
}

bool is_document_ref(std::string_view doc) {
  // The size test runs first, so doc[0] exists. "r12" passes, while "r", "12" and "r1x" fail.
  if (doc.size() < 2 || doc.size() > 16 || doc[0] != 'r') return false;
  for (char c : doc.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Script ids share the tab id rule, so loosening that rule would also change what eval_script puts
// between quotes unescaped.
bool is_script_id(std::string_view id) { return is_tab_id(id); }

base::Result<std::string> eval_script(std::string_view doc, std::string_view id, std::string_view code) {
  if (!is_document_ref(doc)) return base::err("bad document ref");
  if (!is_script_id(id)) return base::err("bad script id");
  if (code.size() > kMaxEvalCodeBytes) return base::err("script too large");
  // The checks leave only characters that need no escaping inside the quotes.
  const auto doc_text = quoted(doc);
  const auto id_text = quoted(id);
  // Each entry fills one occurrence, so the document is listed twice: first for the owns check,
  // then after the id as an argument of evaluate. The order here must follow the template's.
  auto script = splice_template(
      kEvalTemplate, {{"__DOC__", doc_text}, {"__ID__", id_text}, {"__DOC__", doc_text}, {"__CODE__", code}});
  if (!script) return base::err("bad eval script");
  return std::move(*script);
}

std::optional<std::string> find_script(std::string_view query, bool backwards) {
  // The limit counts bytes, not characters, so a query of 400 three-byte characters, 1200 bytes,
  // is refused.
  if (query.empty() || query.size() > kMaxFindQueryBytes) return std::nullopt;
  // Text to find, not case-sensitive, the direction, wrapping, not whole words, not in frames,
  // no dialog. The query goes in as a JSON string literal, so quotes and line breaks stay text.
  return "(() => { try { return Boolean(window.find(" + base::dump_json(base::Json(std::string(query))) + ", false, " +
         (backwards ? "true" : "false") + ", true, false, false, false)); } catch (error) { return false; } })()";
}

}  // namespace rorer_edazuri::browser_webview
