#pragma once
// The front end's commands of native paths: registering a model, dataset, attachment or artifact
// path behind a token, trading a token for a backend lease, revealing and opening by token, reading
// an attachment inline, draining intents, and the pickers.
//
// They make no window check of their own: the command contract admits only the main app page.
// Every body that touches the user's files runs on the blocking pool: a network mount can take its
// time to answer.

#include "host/command_router.h"

namespace rorer_edazuri::native_commands {

host::CommandResult register_native_model_path(host::CommandContext& context);
host::CommandResult register_native_dataset_path(host::CommandContext& context);
host::CommandResult register_native_attachment_path(host::CommandContext& context);
host::CommandResult register_artifact_path(host::CommandContext& context);
host::CommandResult consume_native_path_token(host::CommandContext& context);
host::CommandResult open_path_token(host::CommandContext& context);
host::CommandResult reveal_path_token(host::CommandContext& context);
host::CommandResult drain_native_intents(host::CommandContext& context);
host::CommandResult read_native_attachment_file(host::CommandContext& context);
host::CommandResult pick_native_model(host::CommandContext& context);
host::CommandResult pick_native_document_folder(host::CommandContext& context);
host::CommandResult pick_native_training_config(host::CommandContext& context);
host::CommandResult pick_native_model_folder(host::CommandContext& context);
host::CommandResult pick_hugging_face_cache_dir(host::CommandContext& context);

}  // namespace rorer_edazuri::native_commands
