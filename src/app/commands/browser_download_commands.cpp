/*
 * Carries out the front end's requests about downloads by passing each one to the download helpers
 * together with the shared BrowserDownloads state. A body fetches that state through downloads(),
 * calls a helper, and turns the result into a reply or returns the helper's error as its own.
 * Opening and revealing go through listed_file() first, so the caller names a download by its id
 * and the path comes from the list. Reading and editing the list happen inside
 * with_download_list(), whose callback returns whether it changed anything. declarations() ties
 * the bodies to their command names and is the one function reachable from outside.
 */
#include "app/commands/browser_download_commands.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "app/browser_net/downloads/browser_downloads_state.h"
#include "app/browser_net/downloads/download_folder.h"
#include "app/browser_net/downloads/download_list.h"
#include "app/browser_net/downloads/download_prompts.h"
#include "app/browser_net/downloads/download_save.h"
#include "app/browser_net/downloads/open_safety.h"
#include "app/commands/request_checks.h"
#include "app/native/native_intents.h"
#include "base/log.h"
#include "base/text.h"

namespace rorer_edazuri::browser_download_commands {

namespace fs = std::filesystem;
namespace bd = browser_downloads;

namespace {

constexpr std::string_view kLog = "rorer_edazuri::browser_download_commands";

// The result shares ownership, so the state stays alive for as long as a body holds the pointer.
base::Result<std::shared_ptr<BrowserDownloads>> downloads(CommandContext& context) {
  return context.state<BrowserDownloads>("state");
}

// With the error code overload a failed lookup does not throw: it reads as false, the same as a
// missing file. A folder at the path counts as present, and a link whose target is gone does not.
bool something_at(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Shared by the folder query and the reset, so both answer in the same JSON shape.
CommandResult folder_status(CommandContext& context, BrowserDownloads& state) {
  auto status = bd::download_folder_status(context.app(), state);
  if (!status) return std::move(status).take_error();
  return host::reply(bd::folder_status_json(*status));
}

// The file of the listed download the call's id names, still where it was placed: "Unknown
// download." or "The file was moved or deleted." otherwise.
base::Result<fs::path> listed_file(CommandContext& context, const std::string& id) {
  auto state = downloads(context);
  if (!state) return std::move(state).take_error();
  auto path = bd::download_path(context.app(), **state, id);
  if (!path) return base::err(std::string(bd::kUnknownDownload));
  if (!something_at(*path)) {
    // The path goes to the log only; the error returned to the caller leaves it out.
    log::info(kLog, "Refused the download {}: its file {} was moved or deleted.", id,
              base::printable_line(path->native()));
    return base::err("The file was moved or deleted.");
  }
  return std::move(*path);
}

// The bodies; declarations() below attaches them to their names.

struct DecideArgs {
  std::string id;
  bool allow = false;
  bool ask = false;
  static constexpr auto fields() {
    return std::tuple{host::arg("id", &DecideArgs::id), host::arg("allow", &DecideArgs::allow),
                      host::arg("ask", &DecideArgs::ask)};
  }
};

CommandResult browser_download_decide(CommandContext& context, const DecideArgs& args) {
  auto state = downloads(context);
  if (!state) return std::move(state).take_error();
  if (auto answered = bd::answer_prompt(context.app(), **state, args.id, args.allow, args.ask); !answered) {
    return std::move(answered).take_error();
  }
  return host::reply(nullptr);
}

CommandResult browser_download_folder(CommandContext& context) {
  auto state = downloads(context);
  if (!state) return std::move(state).take_error();
  return folder_status(context, **state);
}

CommandResult browser_download_folder_reset(CommandContext& context) {
  auto state = downloads(context);
  if (!state) return std::move(state).take_error();
  // No value stands for no chosen folder. The status is read after this succeeds, so the reply
  // describes the folder as it is once the choice is gone.
  if (auto forgotten = bd::save_download_folder(context.app(), **state, std::nullopt); !forgotten) {
    return std::move(forgotten).take_error();
  }
  return folder_status(context, **state);
}

CommandResult browser_download_folder_pick(CommandContext& context) {
  auto state = downloads(context);
  if (!state) return std::move(state).take_error();
  auto picked = bd::pick_download_folder(context.app(), **state);
  if (!picked) return std::move(picked).take_error();
  // There are two layers here: a failed pick has already returned its error above, while a pick
  // that worked but gave no folder is answered with null.
  if (!picked->has_value()) return host::reply(nullptr);
  return host::reply(bd::folder_status_json(**picked));
}

struct IdsArgs {
  std::vector<std::string> ids;
  static constexpr auto fields() { return std::tuple{host::arg("ids", &IdsArgs::ids)}; }
};

CommandResult browser_download_exists(CommandContext& context, const IdsArgs& args) {
  auto state = downloads(context);
  if (!state) return std::move(state).take_error();
  // One slot per requested id, in the order asked, because the caller can match answers to ids
  // only by position. Ids a, x, a with x not listed and a's file in place answer true, false,
  // true.
  std::vector<std::optional<fs::path>> paths;
  bd::with_download_list(context.app(), **state, [&](std::vector<bd::Entry>& entries) {
    for (const auto& id : args.ids) {
      auto entry = std::find_if(entries.begin(), entries.end(), [&](const bd::Entry& e) { return e.id == id; });
      // The path is copied out, since the entries may not be touched after the callback returns.
      // An unknown id still takes a slot, or the later answers would shift.
      paths.push_back(entry == entries.end() ? std::nullopt : std::optional<fs::path>(entry->path));
    }
    // Nothing was edited, so the list needs no saving.
    return false;
  });
  // The file system is asked only once the list's lock is released.
  auto answer = base::Json::array();
  // An empty slot answers false without a disk lookup.
  for (const auto& path : paths) answer.push_back(path && something_at(*path));
  return host::reply(std::move(answer));
}

// Only list entries are dropped here; no downloaded file is deleted by this body. Ids that are not
// listed are ignored, and an empty request changes nothing.
CommandResult browser_download_forget(CommandContext& context, const IdsArgs& args) {
  auto state = downloads(context);
  if (!state) return std::move(state).take_error();
  bd::with_download_list(context.app(), **state, [&](std::vector<bd::Entry>& entries) {
    // Kept entries move to the front in their old order. With entries a, b, c and ids b, z the
    // list starts a, c and forgotten points at the third slot, which the erase then cuts off.
    auto forgotten = std::remove_if(entries.begin(), entries.end(), [&](const bd::Entry& entry) {
      return std::find(args.ids.begin(), args.ids.end(), entry.id) != args.ids.end();
    });
    // Compared before the erase, which invalidates forgotten.
    const bool changed = forgotten != entries.end();
    entries.erase(forgotten, entries.end());
    return changed;  // the file is rewritten only when something went
  });
  return host::reply(nullptr);
}

struct IdArgs {
  std::string id;
  static constexpr auto fields() { return std::tuple{host::arg("id", &IdArgs::id)}; }
};

CommandResult browser_download_open(CommandContext& context, const IdArgs& args) {
  auto path = listed_file(context, args.id);
  if (!path) return std::move(path).take_error();
  // Opening never runs a program or a script: those open from their folder.
  if (auto opened = bd::open_without_running(context.app().opener(), *path); !opened) {
    return std::move(opened).take_error();
  }
  return host::reply(nullptr);
}

CommandResult browser_download_reveal(CommandContext& context, const IdArgs& args) {
  auto path = listed_file(context, args.id);
  if (!path) return std::move(path).take_error();
  // Programs and scripts may be shown in their folder: revealing runs nothing.
  if (auto revealed = native_intents::reveal_path(context.app().opener(), *path); !revealed) {
    return std::move(revealed).take_error();
  }
  return host::reply(nullptr);
}

CommandResult browser_download_save(CommandContext& context) {
  // This body takes no argument struct and reads the raw call itself. The request is checked
  // before the state is fetched, so a malformed one reports its own error first.
  auto request = commands::check_download_save_request(context.call());
  if (!request) return std::move(request).take_error();
  auto state = downloads(context);
  if (!state) return std::move(state).take_error();
  // The name, bytes and source are moved, not copied, so request must not be read after this.
  bd::PageFile file{std::move(request->file.file_name), std::move(request->file.bytes), request->ask,
                    std::move(request->source)};
  auto saved = bd::save_page_file(context.app(), **state, file);
  if (!saved) return std::move(saved).take_error();
  // A save that gave no error but also no result is answered with null.
  if (!saved->has_value()) return host::reply(nullptr);
  return host::reply_ordered(std::move(**saved));
}

}  // namespace

// The text in answers() describes the reply and has to follow the body: the folder pick includes
// null because an empty pick replies with it. The save is declared through request_command to
// match its reading of the raw call.
host::CommandDeclarations declarations() {
  using namespace host::declaring;
  return {
      command("browser_download_exists", kSync, browser_download_exists).answers("boolean[]"),
      command("browser_download_forget", kSync, browser_download_forget).answers("null"),
      command("browser_download_decide", kSync, browser_download_decide).answers("null"),
      command("browser_download_folder", kSync, browser_download_folder).answers("DownloadFolderStatus"),
      command("browser_download_folder_reset", kSync, browser_download_folder_reset).answers("DownloadFolderStatus"),
      request_command("browser_download_save", kBlocking, browser_download_save),
      command("browser_download_folder_pick", kBlocking, browser_download_folder_pick)
          .answers("DownloadFolderStatus | null"),
      command("browser_download_open", kBlocking, browser_download_open).answers("null"),
      command("browser_download_reveal", kBlocking, browser_download_reveal).answers("null"),
  };
}

}  // namespace rorer_edazuri::browser_download_commands
