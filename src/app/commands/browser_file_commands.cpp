/*
 * Serves the front end's requests about local file copies, with a registry in the application's
 * state as the shared source of truth. One body takes a file name and bytes from the request
 * itself, makes a copy in the application's cache folder and answers with a record of it. The
 * other bodies receive an id and turn it into a path through one helper before they act. A body
 * stops at the first error it meets and returns it, so later steps can rely on the earlier values.
 */
#include "app/commands/browser_file_commands.h"

#include <memory>
#include <optional>
#include <string>

#include "app/browser_net/downloads/browser_open_with.h"
#include "app/browser_net/downloads/open_safety.h"
#include "app/commands/request_checks.h"
#include "app/native/native_intents.h"
#include "base/text.h"

namespace rorer_edazuri::browser_file_commands {

namespace fs = std::filesystem;

namespace {

// The registered copy behind the call's `id`.
base::Result<fs::path> copy_of_call(CommandContext& context, const std::string& id) {
  auto registry = context.state<LocalCopyRegistry>("copies");
  if (!registry) return std::move(registry).take_error();
  return browser_downloads::resolve_existing_file(**registry, id);
}

// The bodies; declarations() below attaches them to their names.

struct CopyArgs {
  std::string id;
  static constexpr auto fields() { return std::tuple{host::arg("id", &CopyArgs::id)}; }
};

CommandResult browser_file_local_copy(CommandContext& context) {
  // The name and bytes come from the call itself, not from a declared argument type, which is why
  // this body is declared with request_command. The check has to pass before either field is read.
  auto request = commands::check_named_file_request(context.call());
  if (!request) return std::move(request).take_error();
  auto registry = context.state<LocalCopyRegistry>("copies");
  if (!registry) return std::move(registry).take_error();
  auto cache_dir = context.app().paths().app_cache_dir();
  if (!cache_dir) return std::move(cache_dir).take_error();
  auto copy = browser_open_with::make_local_copy(**registry, *cache_dir, request->file_name, request->bytes);
  if (!copy) return std::move(copy).take_error();
  return host::reply_ordered(browser_open_with::local_copy_record(*copy));
}

CommandResult browser_file_path(CommandContext& context, const CopyArgs& args) {
  auto path = copy_of_call(context, args.id);
  if (!path) return std::move(path).take_error();
  // This text is for the front end. The other bodies take the id again and ask the registry, so a
  // path sent back is not used as one.
  return host::reply(base::utf8_lossy(path->native()));
}

CommandResult browser_file_reveal(CommandContext& context, const CopyArgs& args) {
  auto path = copy_of_call(context, args.id);
  if (!path) return std::move(path).take_error();
  if (auto shown = native_intents::reveal_path(context.app().opener(), *path); !shown) return std::move(shown).take_error();
  return host::reply(nullptr);
}

struct OpenCopyArgs {
  std::string id;
  std::optional<std::string> with;
  static constexpr auto fields() {
    return std::tuple{host::arg("id", &OpenCopyArgs::id), host::arg("with", &OpenCopyArgs::with)};
  }
};

CommandResult browser_file_open(CommandContext& context, const OpenCopyArgs& args) {
  auto path = copy_of_call(context, args.id);
  if (!path) return std::move(path).take_error();
  // A program is refused as such even when an application was named for it.
  if (auto safe = browser_downloads::check_safe_to_open(*path); !safe) return std::move(safe).take_error();
  // Presence alone decides: an empty string for `with` counts as a named application too, and the
  // call ends here before the opener is reached.
  if (args.with) return base::err(std::string(browser_open_with::kChoosingAppText));
  if (auto opened = context.app().opener().open_path(*path, std::nullopt); !opened) return std::move(opened).take_error();
  return host::reply(nullptr);
}

CommandResult browser_file_apps(CommandContext& context, const CopyArgs& args) {
  // No list of applications is offered on this desktop; the id must still name a copy.
  auto path = copy_of_call(context, args.id);
  if (!path) return std::move(path).take_error();
  return host::reply(base::Json::array());
}

}  // namespace

host::CommandDeclarations declarations() {
  using namespace host::declaring;
  // The modes follow the work: the two that just resolve an id and answer are kSync, while those
  // that reach the desktop or write a file are kBlocking.
  return {
      command("browser_file_path", kSync, browser_file_path).answers("string"),
      command("browser_file_reveal", kBlocking, browser_file_reveal),
      command("browser_file_open", kBlocking, browser_file_open),
      command("browser_file_apps", kSync, browser_file_apps),
      request_command("browser_file_local_copy", kBlocking, browser_file_local_copy),
  };
}

}  // namespace rorer_edazuri::browser_file_commands
