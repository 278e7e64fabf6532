/*
 * Fills a test's builder from the built context first, then the shell's registration, and last the
 * build's resource folder.
 */
#include "shell_gui/real_shell.h"

#include "app/context/context.h"
#include "app/shell/registration.h"
#include "shell/shell_test_support.h"

namespace rorer_edazuri::guitest {

void real_shell(host::Builder& builder) {
  auto context = context::build_context();
  context::configure_builder(context, builder);
  shell::StartupDecisions decisions;
  // The shell shares the test's process, so really exiting would end the test run too.
  decisions.exit_process = testkit::fail_handed_over_shell;
  shell::register_app(builder, decisions);
  builder.resource_dir(BRIX_RESOURCES_DIR);
}

}  // namespace rorer_edazuri::guitest
