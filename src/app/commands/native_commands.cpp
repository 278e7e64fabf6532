/*
 * Turns paths, tokens and picker choices from the page into replies, with NativeIntakeState as the
 * store shared between calls. A registration checks the path and issues a token; a later call
 * brings that token back, and the grant found for it supplies the real path. Reveal and open act
 * on the grant here, while the other operations trade it for a lease made with the state's secret.
 * Bodies stop at the first failing step and return its error, and an empty picker result is
 * answered as null rather than as an error.
 */
#include "app/commands/native_commands.h"

#include <array>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "app/native/native_attachments.h"
#include "app/native/native_intents.h"
#include "app/native/native_path_lease.h"
#include "app/native/native_path_policy.h"
#include "app/native/native_pickers.h"
#include "base/clock.h"
#include "base/panic.h"
#include "base/text.h"

namespace rorer_edazuri {

namespace host {

// The wire names of an enumeration, read as the argument decoding reads them: any other text is
// refused with the names it could have been.
template <class Enum, std::size_t N>
base::Result<Enum> read_wire_name(const base::Json& value, const std::array<Enum, N>& all) {
  // A value the string reader refuses fails here with that reader's own error, so the message
  // about unknown variants is reached only by text.
  auto text = ArgReader<std::string>::read(value);
  if (!text) return std::move(text).take_error();
  std::string expected;
  for (Enum candidate : all) {
    // The comparison is exact, so a different case or a stray space counts as unknown. Names that
    // did not match are collected on the way: after misses on a and b, the list reads `a`, `b`.
    if (wire_name(candidate) == *text) return candidate;
    expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", wire_name(candidate));
  }
  return base::err(fmt::format("unknown variant `{}`, expected one of {}", *text, expected));
}

// Lets an argument struct hold a NativePathOperation that is decoded from its wire text. The
// candidates are written out by hand, so an operation added to the enumeration is refused as
// unknown until it is listed here too.
template <>
struct ArgReader<NativePathOperation> {
  using Wire = std::string;
  static base::Result<NativePathOperation> read(const base::Json& value) {
    using Op = NativePathOperation;
    return read_wire_name(value, std::array{Op::validate_model, Op::load_model, Op::dataset_preview, Op::dataset_import,
                                            Op::attach, Op::link_documents, Op::reveal, Op::open});
  }
};

// The same hand-kept list for artifact purposes: a purpose that is left out cannot be sent by the
// page, and the order given here is the order shown in the refusal text.
template <>
struct ArgReader<ArtifactPurpose> {
  using Wire = std::string;
  static base::Result<ArtifactPurpose> read(const base::Json& value) {
    using P = ArtifactPurpose;
    return read_wire_name(value, std::array{P::training_output, P::export_file, P::dataset_upload, P::recipe_artifact,
                                            P::diagnostic_log});
  }
};

}  // namespace host

namespace native_commands {

namespace fs = std::filesystem;
using host::CommandContext;
using host::CommandResult;

namespace {

// The one lookup the bodies share. Callers test the result before they dereference it, and the
// shared pointer they keep holds the state alive until the body returns.
base::Result<std::shared_ptr<NativeIntakeState>> intake(CommandContext& context) {
  return context.state<NativeIntakeState>("state");
}

// A registration: the kind's check on the path, the drop test where the kind needs one, and the
// intent that offers the new token.
CommandResult register_dropped(CommandContext& context, const std::string& path, NativeIntakeCheck check,
                               const char* drop_refusal) {
  auto state = intake(context);
  if (!state) return std::move(state).take_error();
  // From here on the inspected result stands in for the page's text: the drop test and the intent
  // both use what the check returned, not the path argument.
  auto inspected = native_path_policy::run_intake_check(check, fs::path(path));
  if (!inspected) return std::move(inspected).take_error();
  // The policy's answer comes first: a refused path is refused however it arrived.
  if (drop_refusal) {
    // Asks about the canonical path, which exists only after the check above, so the two steps
    // cannot be swapped.
    auto dropped = native_intents::was_dropped_recently(**state, inspected->canonical_path, base::unix_millis_now());
    // Two refusals are kept apart: an error from the drop lookup itself is passed on as it is,
    // while a plain false becomes the caller's drop_refusal text.
    if (!dropped) return std::move(dropped).take_error();
    if (!*dropped) return base::err(drop_refusal);
  }
  // The check that accepted the path is handed on with the intent, and a fresh clock reading is
  // taken for it rather than the one used for the drop test.
  auto intent = native_intents::issue_intent(**state, *inspected, NativeSourceKind::drop, check, base::unix_millis_now());
  if (!intent) return std::move(intent).take_error();
  return host::reply_ordered(native_intents::serialize_intent(*intent));
}

// The grant of the call's token for `operation`, looked up and checked again.
base::Result<NativePathGrant> usable_grant(NativeIntakeState& state, const std::string& token,
                                           NativePathOperation operation) {
  // The lookup takes the operation and the current time as well as the token, so a token alone
  // does not decide whether a grant comes back.
  auto grant = native_intents::lookup_path_grant(state, token, operation, base::unix_millis_now());
  if (!grant) return grant;
  // The second test runs right before use, because the file may have changed since it was
  // registered. Callers may act on canonical_path only when both steps have succeeded.
  if (auto rechecked = native_intents::recheck_path_grant(*grant, operation); !rechecked) {
    return std::move(rechecked).take_error();
  }
  return grant;
}

// Maps the three outcomes of a folder picker: a failure becomes the error, no choice becomes null,
// and a choice becomes the folder's text.
CommandResult folder_reply(base::Result<std::optional<std::string>> picked) {
  if (!picked) return std::move(picked).take_error();
  if (!picked->has_value()) return host::reply(nullptr);
  return host::reply(**picked);
}

// The bodies; declarations() below attaches them to their names.

struct PathArgs {
  std::string path;
  static constexpr auto fields() { return std::tuple{host::arg("path", &PathArgs::path)}; }
};

// Passing null as the refusal switches the drop test off, so a model path needs to pass only the
// model check.
CommandResult register_native_model_path(CommandContext& context, const PathArgs& args) {
  return register_dropped(context, args.path, NativeIntakeCheck::model, nullptr);
}

// The refusal text doubles as the switch that turns the drop test on. A dataset path that passes
// its check but was not dropped recently ends with this text.
CommandResult register_native_dataset_path(CommandContext& context, const PathArgs& args) {
  return register_dropped(context, args.path, NativeIntakeCheck::dataset,
                          "Datasets must come from a file dropped on the window.");
}

CommandResult register_native_attachment_path(CommandContext& context, const PathArgs& args) {
  return register_dropped(context, args.path, NativeIntakeCheck::attachment,
                          "Attachments must come from a file dropped on the window.");
}

// The kind is used twice by the command: it selects the rule the path is checked against and,
// through artifact_check, the check that goes with the token.
struct ArtifactArgs {
  ArtifactPurpose kind{};
  std::string path;
  static constexpr auto fields() {
    return std::tuple{host::arg("kind", &ArtifactArgs::kind), host::arg("path", &ArtifactArgs::path)};
  }
};

// Follows the order of the dropped registrations without a drop test, and answers the path token
// itself instead of an intent. The source is recorded as an artifact.
CommandResult register_artifact_path(CommandContext& context, const ArtifactArgs& args) {
  auto state = intake(context);
  if (!state) return std::move(state).take_error();
  auto inspected = native_path_policy::check_artifact_path(args.kind, fs::path(args.path));
  if (!inspected) return std::move(inspected).take_error();
  auto grant = native_intents::issue_path_token(**state, *inspected, NativeSourceKind::artifact,
                                                artifact_check(args.kind), base::unix_millis_now());
  if (!grant) return std::move(grant).take_error();
  return host::reply_ordered(native_intents::serialize_path_token(*grant));
}

struct ConsumeArgs {
  std::string token;
  NativePathOperation operation{};
  static constexpr auto fields() {
    return std::tuple{host::arg("token", &ConsumeArgs::token),
                      host::arg("operation", &ConsumeArgs::operation, "NativePathOperation")};
  }
};

// Trades a token for a lease the backend can be given. The page supplies only the token and the
// operation; what the lease says about the file comes from the grant.
CommandResult consume_native_path_token(CommandContext& context, const ConsumeArgs& args) {
  auto state = intake(context);
  if (!state) return std::move(state).take_error();
  // Refused before the token is looked up, so a wrong operation gets this text even when the token
  // is unknown. These two operations have commands of their own below.
  if (args.operation == NativePathOperation::reveal || args.operation == NativePathOperation::open) {
    return base::err("Reveal/Open do not use backend path grants.");
  }
  auto grant = usable_grant(**state, args.token, args.operation);
  if (!grant) return std::move(grant).take_error();
  // Size, modification time, device and file identity are copied from the grant and not measured
  // anew here, so the lease describes the file as the grant recorded it.
  native_path_lease::LeaseInput input;
  input.size_bytes = grant->size_bytes;
  input.modified_ms = grant->modified_ms;
  input.canonical_path = base::utf8_lossy(grant->canonical_path.native());
  input.token = grant->token;
  input.display_label = grant->display_label;
  input.device_id = grant->device_id;
  input.file_id = grant->file_id;
  input.path_type = grant->path_type;
  input.kind = grant->kind;
  input.source_kind = grant->source_kind;
  // The lease carries the one operation usable_grant was just asked about; using another value
  // here would issue a lease for something that was not tested.
  input.operation = args.operation;
  auto lease = native_path_lease::issue_path_lease((*state)->lease_secret(), input, base::unix_millis_now());
  base::OrderedJson answer = base::OrderedJson::object();
  answer["nativePathLease"] = std::move(lease.text);
  answer["displayLabel"] = std::move(lease.display_label);
  answer["expiresAtMs"] = lease.expires_at_ms;
  return host::reply_ordered(std::move(answer));
}

struct TokenArgs {
  std::string token;
  static constexpr auto fields() { return std::tuple{host::arg("token", &TokenArgs::token)}; }
};

// Opens the grant's canonical path after both grant tests for the open operation. Null means the
// opener reported success; its failure text gets a prefix.
CommandResult open_path_token(CommandContext& context, const TokenArgs& args) {
  auto state = intake(context);
  if (!state) return std::move(state).take_error();
  auto grant = usable_grant(**state, args.token, NativePathOperation::open);
  if (!grant) return std::move(grant).take_error();
  if (auto opened = context.app().opener().open_path(grant->canonical_path, std::nullopt); !opened) {
    return base::err("Failed to open path: " + opened.error());
  }
  return host::reply(nullptr);
}

// Works like open_path_token but asks for the reveal operation, so the grant is tested for that
// use. The error of reveal_path is returned without a prefix.
CommandResult reveal_path_token(CommandContext& context, const TokenArgs& args) {
  auto state = intake(context);
  if (!state) return std::move(state).take_error();
  auto grant = usable_grant(**state, args.token, NativePathOperation::reveal);
  if (!grant) return std::move(grant).take_error();
  if (auto shown = native_intents::reveal_path(context.app().opener(), grant->canonical_path); !shown) {
    return std::move(shown).take_error();
  }
  return host::reply(nullptr);
}

// Serializes the drained intents in the order they were handed over. With nothing waiting the
// answer is an empty array, not null.
CommandResult drain_native_intents(CommandContext& context) {
  auto state = intake(context);
  if (!state) return std::move(state).take_error();
  auto intents = native_intents::drain_intents(**state, base::unix_millis_now());
  if (!intents) return std::move(intents).take_error();
  base::OrderedJson list = base::OrderedJson::array();
  for (const auto& intent : *intents) list.push_back(native_intents::serialize_intent(intent));
  return host::reply_ordered(std::move(list));
}

CommandResult read_native_attachment_file(CommandContext& context, const TokenArgs& args) {
  auto state = intake(context);
  if (!state) return std::move(state).take_error();
  auto grant =
      native_intents::lookup_path_grant(**state, args.token, NativePathOperation::attach, base::unix_millis_now());
  if (!grant) return std::move(grant).take_error();
  // The result lives outside the guarded call so that three outcomes stay apart: a reader that
  // stopped leaves it empty, a failed read holds an error, and a good read holds the file.
  std::optional<base::Result<native_intents::InlineFile>> read;
  if (!base::run_guarded([&] { read.emplace(native_intents::read_attachment_blocking(*grant)); }) || !read) {
    return base::err(std::string(native_intents::kReaderStoppedText));
  }
  if (!*read) return std::move(*read).take_error();
  return host::reply_json_text(native_intents::inline_file_json(std::move(**read)));
}

// The picker issues the intent itself, so this reply has the same serialized form as a registered
// path and the page can treat both alike.
CommandResult pick_native_model(CommandContext& context) {
  auto state = intake(context);
  if (!state) return std::move(state).take_error();
  auto intent = native_intents::pick_native_model(context.app().dialogs(), **state, base::unix_millis_now());
  if (!intent) return std::move(intent).take_error();
  if (!intent->has_value()) return host::reply(nullptr);
  return host::reply_ordered(native_intents::serialize_intent(**intent));
}

// Here the lease comes straight from the picker, without the separate step through
// consume_native_path_token. Its text is answered under the key token.
CommandResult pick_native_document_folder(CommandContext& context) {
  auto state = intake(context);
  if (!state) return std::move(state).take_error();
  auto lease = native_intents::pick_native_document_folder(context.app().dialogs(), **state, base::unix_millis_now());
  if (!lease) return std::move(lease).take_error();
  if (!lease->has_value()) return host::reply(nullptr);
  base::OrderedJson answer = base::OrderedJson::object();
  answer["token"] = (*lease)->text;
  answer["displayName"] = (*lease)->display_label;
  answer["expiresAtMs"] = (*lease)->expires_at_ms;
  return host::reply_ordered(std::move(answer));
}

// Needs no intake state: the file's name and content go back in this one reply, so no token is
// issued for it.
CommandResult pick_native_training_config(CommandContext& context) {
  auto config = native_file_dialogs::pick_native_training_config(context.app().dialogs());
  if (!config) return std::move(config).take_error();
  if (!config->has_value()) return host::reply(nullptr);
  base::OrderedJson answer = base::OrderedJson::object();
  answer["name"] = (*config)->name;
  answer["content"] = std::move((*config)->content);
  return host::reply_ordered(std::move(answer));
}

// Answers the folder as plain text through folder_reply, without registering it or issuing a
// token.
CommandResult pick_native_model_folder(CommandContext& context) {
  return folder_reply(native_intents::pick_local_folder(context.app().dialogs(), "Choose a model folder"));
}

CommandResult pick_hugging_face_cache_dir(CommandContext& context) {
  return folder_reply(native_intents::pick_local_folder(context.app().dialogs(), "Choose model download location"));
}

}  // namespace

// Ties each name to its body. Only drain_native_intents is declared kSync; the others may wait for
// a disk or a dialog. The text given to answers describes the reply, so it has to change together
// with the keys or the null case in the body.
host::CommandDeclarations declarations() {
  using namespace host::declaring;
  return {
      command("register_artifact_path", kBlocking, register_artifact_path),
      command("register_native_model_path", kBlocking, register_native_model_path).answers("NativeIntent"),
      command("register_native_dataset_path", kBlocking, register_native_dataset_path).answers("NativeIntent"),
      command("register_native_attachment_path", kBlocking, register_native_attachment_path).answers("NativeIntent"),
      command("consume_native_path_token", kBlocking, consume_native_path_token).answers("NativePathLease"),
      command("open_path_token", kBlocking, open_path_token),
      command("reveal_path_token", kBlocking, reveal_path_token).answers("null"),
      command("drain_native_intents", kSync, drain_native_intents).answers("NativeIntent[]"),
      command("read_native_attachment_file", kBlocking, read_native_attachment_file)
          .answers("{ name: string; mimeType: string; base64: string }"),
      command("pick_native_training_config", kBlocking, pick_native_training_config)
          .answers("{ name: string; content: string } | null"),
      command("pick_native_model", kBlocking, pick_native_model),
      command("pick_native_model_folder", kBlocking, pick_native_model_folder).answers("string | null"),
      command("pick_hugging_face_cache_dir", kBlocking, pick_hugging_face_cache_dir).answers("string | null"),
      command("pick_native_document_folder", kBlocking, pick_native_document_folder)
          .answers("{ token: string; displayName: string; expiresAtMs: number } | null"),
  };
}

}  // namespace native_commands
}  // namespace rorer_edazuri
