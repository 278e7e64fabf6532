#pragma once
// A headless application with the main window, for the plugin tests: plugins are added in order and
// every command of theirs is granted to the main webview, so a test reaches a plugin's commands
// exactly as the front end does (permission table included).

#include <memory>
#include <stdexcept>
#include <vector>

#include "host/app.h"
#include "host/headless/test_driver.h"

namespace rorer_edazuri::host::testing {

inline Builder builder_with_plugins(std::vector<Plugin> plugins) {
  Builder builder;
  WindowConfig window;
  window.label = "main";
  window.visible = false;
  WebviewConfig webview;
  webview.label = "main";
  webview.url = "/index.html";
  builder.main_window(window, webview);
  AclTable table;
  for (auto& plugin : plugins) {
    for (const auto& [command, body] : plugin.commands) {
      GrantEntry entry;
      entry.webviews = {"main"};
      table.allowed[plugin_command_key(plugin.name, command)].push_back(entry);
    }
    builder.plugin(std::move(plugin));
  }
  builder.permissions(std::move(table));
  return builder;
}

inline std::unique_ptr<headless::HeadlessDriver> start_driver(Builder builder) {
  auto driver = headless::HeadlessDriver::start(std::move(builder));
  if (!driver) throw std::runtime_error(driver.error());
  return std::move(driver).value();
}

}  // namespace rorer_edazuri::host::testing
