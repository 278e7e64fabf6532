// A second launch of an application: builds it with the single-instance plugin under the lock
// name given in BRIX_TEST_INSTANCE. Handing over ends this process with code 0; becoming the
// instance itself (nobody was running) ends it with code 3.
#include <cstdlib>

#include "host/app.h"
#include "host/headless/headless_backend.h"
#include "host/plugin_single_instance.h"

using namespace rorer_edazuri;

int main(int argc, char** argv) {
  host::SingleInstanceOptions options;
  options.lock_name = std::getenv("BRIX_TEST_INSTANCE");
  options.args.assign(argv, argv + argc);
  host::Builder builder;
  builder.plugin(host::make_single_instance_plugin(options));
  builder.plugin(host::Plugin{.name = "after", .setup = [](host::AppHandle&) -> base::Status { std::_Exit(4); }});
  auto app = builder.build(std::make_unique<host::headless::HeadlessBackend>());
  return app ? 3 : 5;
}
