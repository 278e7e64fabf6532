#include "platform/elevation.h"

namespace rorer_edazuri::platform {

namespace {

class UserStoreElevation final : public Elevation {
 public:
  explicit UserStoreElevation(std::shared_ptr<Registry> registry) : registry_(std::move(registry)) {}

  ElevationOutcome write_registry_value(const ElevatedRegistryWrite& write, std::chrono::milliseconds) override {
    ElevationOutcome outcome;
    auto written = registry_->set_value(write.hive, write.key, write.name, write.value);
    outcome.exit_code = written ? 0u : 1u;
    return outcome;
  }
  std::string_view method() const override {
    return "written to the user's own settings store without a prompt; Linux itself has no path-length switch";
  }

 private:
  std::shared_ptr<Registry> registry_;
};

}  // namespace

std::shared_ptr<Elevation> user_store_elevation(std::shared_ptr<Registry> registry) {
  return std::make_shared<UserStoreElevation>(std::move(registry));
}

}  // namespace rorer_edazuri::platform
