/*
 * Carries out the page's saves, log download, chat imports and clipboard reads. A save comes
 * either in one call or as begin, append and finish calls joined by a token in NativeSaveRegistry;
 * both routes end in saved(), which records the file so that later calls can find it by name. The
 * log export takes its own route: it chooses the backend and credential itself and writes to the
 * download folder without a dialog. Chat imports are picked once and then read piece by piece
 * through a token in ChatImportRegistry.
 */
#include "app/commands/native_file_commands.h"

#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "app/backend/backend_client.h"
#include "app/backend/backend_state.h"
#include "app/backend/desktop_auth.h"
#include "app/commands/request_checks.h"
#include "app/native/native_chat_import.h"
#include "app/native/native_clipboard.h"
#include "app/native/native_downloads.h"
#include "app/native/native_exports.h"
#include "app/native/native_file_dialogs.h"
#include "app/native/native_intents.h"
#include "base/panic.h"
#include "base/text.h"

namespace rorer_edazuri::native_file_commands {

namespace fs = std::filesystem;
using host::CommandContext;
using host::CommandResult;

namespace {

// The folder that remembers the last save; nothing when it cannot be resolved.
std::optional<fs::path> config_dir(CommandContext& context) {
  // A failure is turned into an empty value on purpose: the folder only helps the dialog start in
  // a familiar place, and a save must not fail for lack of it.
  auto dir = context.app().paths().app_config_dir();
  if (!dir) return std::nullopt;
  return std::move(*dir);
}

// A saved file's name answered, its folder remembered for the next dialog, and the save kept so
// that the page can say where it went.
CommandResult saved(CommandContext& context, const fs::path& destination) {
  // By now the file is on disk, so neither bookkeeping step may spoil the reply: the folder is
  // remembered only if the config folder resolves, and a missing registry is passed over.
  if (auto dir = config_dir(context)) native_file_dialogs::remember_save_dir(*dir, destination);
  if (auto registry = context.state<NativeSaveRegistry>("registry")) (*registry)->record_saved(destination);
  // The reply holds the file name without its folder. The page asks native_saved_file_folder with
  // that name when it wants the location.
  return host::reply(native_file_dialogs::saved_file_name(destination));
}

base::Result<std::shared_ptr<NativeSaveRegistry>> save_registry(CommandContext& context) {
  return context.state<NativeSaveRegistry>("registry");
}

// Uses the same label as save_registry; the requested type is what tells the two registries apart.
base::Result<std::shared_ptr<ChatImportRegistry>> import_registry(CommandContext& context) {
  return context.state<ChatImportRegistry>("registry");
}

// Serves twice: as the ending the page's URL must have, and as the exact path requested from the
// backend.
constexpr std::string_view kLogExportPath = "/api/settings/debug/logs/export";

// Where the log export is fetched: the backend's port (an adopted backend's recorded one, a spawned
// child's once validated) and the process that must hold the connection's other end.
struct LogExportTarget {
  std::uint16_t port = 0;
  // Empty when a port is known but no child is held, in which case the fetch has no process to
  // compare the peer with.
  std::optional<std::uint32_t> pid;
};

// Separates three outcomes: an error for a poisoned state, an empty value for a backend that is
// not ready, and a target. The lock is held throughout, so the child and the validated port belong
// to the same moment.
base::Result<std::optional<LogExportTarget>> log_export_target(BackendProcess& state) {
  auto data = state.data.lock();
  if (data.was_poisoned()) return base::err(std::string(process::kPoisonText));
  // An adopted backend is taken at its recorded port; validated_port is not consulted for it.
  if (const auto* adopted = std::get_if<process::AdoptedBackend>(&data->child)) {
    return std::optional<LogExportTarget>(LogExportTarget{adopted->port, adopted->pid});
  }
  if (const auto* spawned = std::get_if<process::SpawnedBackend>(&data->child)) {
    // Both values must exist and agree. With a child on port 8001, a validated port that is empty
    // or still 8000 gives no target, so the credential is not sent to a port that was validated
    // for something else.
    if (!spawned->port || data->validated_port != spawned->port) return std::optional<LogExportTarget>();
    return std::optional<LogExportTarget>(LogExportTarget{*spawned->port, spawned->pid});
  }
  // With neither kind of child held, a validated port alone is enough, but the target then has no
  // process id.
  if (data->validated_port) return std::optional<LogExportTarget>(LogExportTarget{*data->validated_port, std::nullopt});
  return std::optional<LogExportTarget>();
}

// The token the export is fetched with: the signed-in session's, else the page's own when it has
// one, else why there is none.
base::Result<std::string> log_export_token(CommandContext& context, const std::optional<std::string>& ui_token) {
  auto state = context.state<BackendProcess>("state");
  if (!state) return std::move(state).take_error();
  auto diagnostics = context.state<DiagnosticsSnapshot>("diagnostics");
  if (!diagnostics) return std::move(diagnostics).take_error();
  // Unlike the two states above, the discovery is optional: its absence does not end the command,
  // and the pointer is handed to authenticate as it is.
  auto discovery = context.app().try_state<desktop_auth::BackendDiscovery>();
  auto signed_in = desktop_auth::authenticate(**state, **diagnostics, discovery.get());
  // A successful call may still hold something other than tokens. That case falls through to the
  // page's token instead of counting as signed in.
  if (signed_in) {
    if (const auto* tokens = std::get_if<backend_client::Tokens>(&*signed_in)) return tokens->access_token;
  }
  // Trimming is only the test for emptiness: a token of blanks counts as none, while a usable one
  // is returned exactly as the page sent it.
  if (ui_token && !base::trim(*ui_token).empty()) return *ui_token;
  // When sign-in failed, its own error is more telling than the general text below, which remains
  // for a sign-in that succeeded without giving tokens.
  if (!signed_in) return std::move(signed_in).take_error();
  return base::err("Log export requires a signed-in Vozev session.");
}

// Fetches the archive into a temporary file and moves it to the first free name: an export never
// replaces a file, not even one another export put there a moment ago.
base::Result<fs::path> fetch_log_archive(const LogExportTarget& target, const std::string& token, const fs::path& folder,
                                         const std::string& name) {
  auto destination = native_file_dialogs::unique_destination_path(folder, name);
  if (!destination) return std::move(destination).take_error();
  // The two callbacks below refer to this sink, so it must outlive the stream call. It receives
  // the status first and then the body in pieces, which keeps the archive from being held in
  // memory here.
  native_file_dialogs::DownloadSink sink(*destination);
  backend_client::StreamedBody body([&](long status) { return sink.head(status); },
                                    [&](std::span<const std::uint8_t> piece) { return sink.piece(piece); });
  auto fetched = backend_client::stream_with_credential(
      target.port, "GET", kLogExportPath, backend_client::Credential{backend_client::Credential::Kind::bearer_token, token},
      backend_client::Recipient{target.pid}, native_file_dialogs::kDownloadConnectLimit.get(),
      native_file_dialogs::kDownloadIdleLimit.get(), body);
  // The sink is asked before the transfer result, so that a refusal by the sink is reported in its
  // own words and not under the download prefix.
  if (sink.own_error()) return base::err(*sink.own_error());
  if (!fetched) return base::err("Download failed: " + fetched.error());
  auto file = sink.take();
  if (!file) return std::move(file).take_error();
  int number = 1;
  // Ends on a successful move, on a failure other than a taken name, or when no further name can
  // be found. If two exports both chose logs.zip, the second finds it taken, gets another name and
  // tries again with the file it already fetched.
  for (;;) {
    bool taken = false;
    auto moved = file->commit_without_replacing(&taken);
    if (moved) return file->destination();
    if (!taken) return std::move(moved).take_error();
    auto next = native_file_dialogs::next_free_destination(folder, name, number);
    if (!next) return std::move(next).take_error();
    // The number grows by at least one each round: from 1 it becomes 2, from 2 it becomes 3. A
    // name lost to another export is therefore not searched for from the same number again.
    number = std::max(number + 1, 2);
    // Changes only where the finished download will go; the loop then repeats the move, not the
    // transfer.
    file->retarget(std::move(*next));
  }
}

// The bodies; declarations() below attaches them to their names.

struct SaveFromUrlArgs {
  std::string url;
  std::string file_name;
  static constexpr auto fields() {
    return std::tuple{host::arg("url", &SaveFromUrlArgs::url), host::arg("fileName", &SaveFromUrlArgs::file_name)};
  }
};

// The URL is checked before the dialog opens, so the user is not asked for a place for something
// that would be refused. The download starts only once a path is chosen.
CommandResult save_native_file_from_url(CommandContext& context, const SaveFromUrlArgs& args) {
  auto url = native_file_dialogs::check_local_http_url(args.url);
  if (!url) return std::move(url).take_error();
  auto chosen = native_file_dialogs::ask_save_path(context.app().dialogs(),
                                                   native_file_dialogs::export_file_name(args.file_name),
                                                   native_file_dialogs::load_save_dir(config_dir(context)));
  if (!chosen) return std::move(chosen).take_error();
  // No chosen path means null: nothing is downloaded, and the remembered folder stays as it was.
  if (!chosen->has_value()) return host::reply(nullptr);
  if (auto saved_file = native_file_dialogs::download_url_to_file(*url, **chosen); !saved_file) {
    return std::move(saved_file).take_error();
  }
  return saved(context, **chosen);
}

struct LogExportArgs {
  std::string url;
  std::string filename;
  // Used only if signing in yields no tokens; see log_export_token for the order.
  std::optional<std::string> ui_token;
  static constexpr auto fields() {
    return std::tuple{host::arg("url", &LogExportArgs::url), host::arg("filename", &LogExportArgs::filename),
                      host::arg("uiToken", &LogExportArgs::ui_token)};
  }
};

// Settles the URL, the credential and the target before it touches the disk, so a refusal on any
// of them creates no folder.
CommandResult download_logs_to_downloads(CommandContext& context, const LogExportArgs& args) {
  auto url = native_file_dialogs::check_local_http_url(args.url);
  if (!url) return std::move(url).take_error();
  // Only the ending is compared, so a prefix is accepted: /proxy/api/settings/debug/logs/export
  // passes, while /api/settings/debug/logs does not.
  if (!url->pathname().ends_with(kLogExportPath)) return base::err("Only the local log export endpoint can be downloaded.");
  auto token = log_export_token(context, args.ui_token);
  if (!token) return std::move(token).take_error();
  auto state = context.state<BackendProcess>("state");
  if (!state) return std::move(state).take_error();
  auto target = log_export_target(**state);
  if (!target) return std::move(target).take_error();
  // Reached, for example, when a spawned child has not reported its port yet or that port is not
  // validated.
  if (!target->has_value()) return base::err("Backend is not ready");
  // The archive always comes from 127.0.0.1 at the backend's port with the bare endpoint path,
  // whatever host, port, prefix or query the page sent.
  auto folder = context.app().paths().download_dir();
  // The home folder is the fallback when the platform names no download folder; the command gives
  // up only if both are unknown.
  if (!folder) folder = context.app().paths().home_dir();
  if (!folder) return base::err("Could not determine home directory");
  std::error_code ec;
  // A folder that already exists is no error for this call, so the test below catches only real
  // failures to create it.
  fs::create_directories(*folder, ec);
  if (ec) return base::err(fmt::format("Failed to prepare {}: {}", base::utf8_lossy(folder->native()), ec.message()));
  auto saved_file = fetch_log_archive(**target, *token, *folder, native_file_dialogs::log_export_file_name(args.filename));
  if (!saved_file) return std::move(saved_file).take_error();
  // Answers the full display path and does not pass through saved(), so an export neither changes
  // the remembered folder nor becomes findable by name through this command.
  return host::reply(native_file_dialogs::display_path(*saved_file));
}

// Takes the name and bytes from the call itself instead of a decoded argument struct, and checks
// them before any dialog is shown.
CommandResult save_native_file(CommandContext& context) {
  auto request = commands::check_named_file_request(context.call());
  if (!request) return std::move(request).take_error();
  const std::string proposed = native_file_dialogs::export_file_name(request->file_name);
  auto chosen = native_file_dialogs::ask_save_path(context.app().dialogs(), proposed,
                                                   native_file_dialogs::load_save_dir(config_dir(context)));
  if (!chosen) return std::move(chosen).take_error();
  // The dialog's choice is passed on even when it is empty; an empty answer from the writer is
  // what becomes null two steps later.
  auto written = native_file_dialogs::write_file_via_temp(*chosen, request->bytes);
  if (!written) return std::move(written).take_error();
  if (!written->has_value()) return host::reply(nullptr);
  return saved(context, **written);
}

struct BeginSaveArgs {
  std::string file_name;
  static constexpr auto fields() { return std::tuple{host::arg("fileName", &BeginSaveArgs::file_name)}; }
};

// Opens the three-step save. The dialog comes first, and the token answered here is what the
// append, finish and cancel calls must bring back; null means that no save was begun.
CommandResult begin_native_file_save(CommandContext& context, const BeginSaveArgs& args) {
  auto registry = save_registry(context);
  if (!registry) return std::move(registry).take_error();
  auto token = native_file_dialogs::begin_native_file_save(**registry, context.app().dialogs(), args.file_name,
                                                           native_file_dialogs::load_save_dir(config_dir(context)));
  if (!token) return std::move(token).take_error();
  if (!token->has_value()) return host::reply(nullptr);
  return host::reply(**token);
}

CommandResult append_native_file_save_chunk(CommandContext& context) {
  auto registry = save_registry(context);
  if (!registry) return std::move(registry).take_error();
  // The looked-up export is held until the piece is written: a finish meanwhile sees it in use.
  std::shared_ptr<NativeSaveEntry> entry;
  // The lookup runs inside the request check, which can thus refuse an unknown token. The callback
  // reports success only for a non-null entry, and the write below relies on that when it
  // dereferences entry.
  auto request = commands::check_save_chunk_request(context.call(), [&](const std::string& token) {
    entry = (*registry)->lookup(token);
    return entry != nullptr;
  });
  if (!request) return std::move(request).take_error();
  // Empty until the guarded write returns, which keeps a write that stopped midway apart from one
  // that finished with an error. The same pattern is used by the other guarded calls here.
  std::optional<base::Status> written;
  if (!base::run_guarded([&] { written = native_file_dialogs::append_native_file_save_chunk(*entry, request->bytes); })) {
    return base::err("Failed to write the native export: the write stopped unexpectedly.");
  }
  // Safe to dereference only after the guard has succeeded; this is the write's own failure,
  // returned with its own text.
  if (!*written) return std::move(*written).take_error();
  return host::reply(nullptr);
}

struct SaveTokenArgs {
  std::string token;
  static constexpr auto fields() { return std::tuple{host::arg("token", &SaveTokenArgs::token)}; }
};

// Closes the save begun earlier and takes the final path from the registry side, not from the
// page. Only a finished file reaches saved(), so chunks alone do not make a name known to the
// later lookups.
CommandResult finish_native_file_save(CommandContext& context, const SaveTokenArgs& args) {
  auto registry = save_registry(context);
  if (!registry) return std::move(registry).take_error();
  std::optional<base::Result<fs::path>> finished;
  if (!base::run_guarded([&] { finished = native_file_dialogs::finish_native_file_save(**registry, args.token); })) {
    return base::err("Failed to finish the native export: the finish stopped unexpectedly.");
  }
  if (!*finished) return std::move(*finished).take_error();
  return saved(context, **finished);
}

// Answers null whatever the token was, so the page may cancel without knowing whether the save
// still exists.
CommandResult cancel_native_file_save(CommandContext& context, const SaveTokenArgs& args) {
  auto registry = save_registry(context);
  if (!registry) return std::move(registry).take_error();
  native_file_dialogs::cancel_native_file_save(**registry, args.token);
  return host::reply(nullptr);
}

// The file of this run's newest save under the name the page gives; nothing when there is none.
struct NamedSave {
  std::string name;
  std::optional<fs::path> path;
};
struct SaveNameArgs {
  std::string name;
  static constexpr auto fields() { return std::tuple{host::arg("name", &SaveNameArgs::name)}; }
};
// An error here means that the registry is missing. An unknown name is a success with an empty
// path, because the two callers treat it differently: one answers null, the other an error.
base::Result<NamedSave> named_save(CommandContext& context, const std::string& name) {
  auto registry = save_registry(context);
  if (!registry) return std::move(registry).take_error();
  return NamedSave{name, (*registry)->saved_file(name)};
}

// The folder of this run's newest save of a file name, in display form, or null; and the file shown
// in its folder. Only files the shell saved for the page are known.
CommandResult native_saved_file_folder(CommandContext& context, const SaveNameArgs& args) {
  auto save = named_save(context, args.name);
  if (!save) return std::move(save).take_error();
  if (!save->path) return host::reply(nullptr);
  return host::reply(native_file_dialogs::display_path(save->path->parent_path()));
}

// The page gives only a name, and the path shown is the recorded one. An unknown name is an error
// here, since there is nothing to show, while the folder query answers it with null.
CommandResult reveal_native_saved_file(CommandContext& context, const SaveNameArgs& args) {
  auto save = named_save(context, args.name);
  if (!save) return std::move(save).take_error();
  if (!save->path) return base::err(fmt::format("BRIX Bot saved no file named {} since it started.", save->name));
  if (auto shown = native_intents::reveal_path(context.app().opener(), *save->path); !shown) {
    return std::move(shown).take_error();
  }
  return host::reply(nullptr);
}

// Answers name, size and token but not the path. The size lets the page plan its chunk reads, and
// the token names the file in them.
CommandResult pick_native_chat_import(CommandContext& context) {
  auto registry = import_registry(context);
  if (!registry) return std::move(registry).take_error();
  auto picked = native_file_dialogs::pick_native_chat_import(**registry, context.app().dialogs());
  if (!picked) return std::move(picked).take_error();
  if (!picked->has_value()) return host::reply(nullptr);
  base::OrderedJson answer = base::OrderedJson::object();
  answer["name"] = (*picked)->name;
  answer["size"] = (*picked)->size;
  answer["token"] = (*picked)->token;
  return host::reply_ordered(std::move(answer));
}

struct ImportChunkArgs {
  std::string token;
  // Offset and length are passed to the reader as sent. To walk through 10 bytes in pieces of 4,
  // the page asks at offsets 0, 4 and 8.
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  static constexpr auto fields() {
    return std::tuple{host::arg("token", &ImportChunkArgs::token), host::arg("offset", &ImportChunkArgs::offset),
                      host::arg("length", &ImportChunkArgs::length)};
  }
};

// Each call carries its own offset, so this body keeps no position between calls. The piece is
// answered as raw bytes, not as JSON.
CommandResult read_native_chat_import_chunk(CommandContext& context, const ImportChunkArgs& args) {
  auto registry = import_registry(context);
  if (!registry) return std::move(registry).take_error();
  std::optional<base::Result<std::string>> read;
  if (!base::run_guarded([&] {
        read = native_file_dialogs::read_native_chat_import_chunk(**registry, args.token, args.offset, args.length);
      })) {
    return base::err("Failed to read the import: the read stopped unexpectedly.");
  }
  if (!*read) return std::move(*read).take_error();
  return host::reply_bytes(std::move(**read));
}

// Works in two guarded steps, first the list of paths and then their contents, so that the text of
// an unexpected stop tells which of the two it was.
CommandResult read_native_clipboard_files(CommandContext& context) {
  std::optional<base::Result<std::vector<fs::path>>> paths;
  if (!base::run_guarded([&] { paths = native_clipboard::read_file_list(context.app().clipboard()); })) {
    return base::err("Clipboard file reader stopped unexpectedly.");
  }
  if (!*paths) return std::move(*paths).take_error();
  // The paths are dereferenced below only because both the guard and the list's own result were
  // tested above; loading must stay after those tests.
  std::optional<base::Result<std::vector<native_intents::InlineFile>>> files;
  if (!base::run_guarded([&] { files = native_clipboard::load_files(**paths); })) {
    return base::err("Clipboard file loader stopped unexpectedly.");
  }
  if (!*files) return std::move(*files).take_error();
  return host::reply_json_text(native_clipboard::files_json(std::move(**files)));
}

// Answers the image as raw bytes, unlike the file list, which travels as JSON with base64 content.
// An error from the reader is returned unchanged.
CommandResult read_native_clipboard_png(CommandContext& context) {
  auto png = native_clipboard::read_png(context.app().clipboard());
  if (!png) return std::move(png).take_error();
  return host::reply_bytes(std::move(*png));
}

}  // namespace

// The two request_command entries are the bodies that read content from the call itself and so
// have no argument struct. Cancelling and the folder query are the only kSync entries; the rest
// are declared kBlocking because they may wait for a dialog, a disk, the clipboard or the backend.
host::CommandDeclarations declarations() {
  using namespace host::declaring;
  return {
      command("begin_native_file_save", kBlocking, begin_native_file_save).answers("string | null"),
      request_command("append_native_file_save_chunk", kBlocking, append_native_file_save_chunk),
      command("finish_native_file_save", kBlocking, finish_native_file_save).answers("string"),
      request_command("save_native_file", kBlocking, save_native_file),
      command("save_native_file_from_url", kBlocking, save_native_file_from_url).answers("string | null"),
      command("download_logs_to_downloads", kBlocking, download_logs_to_downloads).answers("string"),
      command("native_saved_file_folder", kSync, native_saved_file_folder).answers("string | null"),
      command("reveal_native_saved_file", kBlocking, reveal_native_saved_file),
      command("cancel_native_file_save", kSync, cancel_native_file_save),
      command("pick_native_chat_import", kBlocking, pick_native_chat_import)
          .answers("{ name: string; size: number; token: string } | null"),
      command("read_native_chat_import_chunk", kBlocking, read_native_chat_import_chunk).answers("ArrayBuffer"),
      command("read_native_clipboard_files", kBlocking, read_native_clipboard_files)
          .answers("{ name: string; mimeType: string; base64: string }[]"),
      command("read_native_clipboard_png", kBlocking, read_native_clipboard_png).answers("ArrayBuffer"),
  };
}

}  // namespace rorer_edazuri::native_file_commands
