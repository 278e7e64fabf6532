#pragma once
// The running proxy: the threads of its I/O lanes, the shared listener of the public tabs and the
// granted local pages' own listeners, each with an accept loop on every lane, and the check that a
// connection comes from this user. Its end stops the listeners and the lanes, and waits for the
// lanes' threads.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/browser/browser_network.h"
#include "app/browser_net/proxy/proxy_core.h"
#include "base/thread.h"

namespace rorer_edazuri::browser_proxy {

class ConnectionAdmission;
struct ViewState;

class ProxyRuntime {
 public:
  // `options` complete (complete_options); starts a thread for each lane.
  static base::Result<std::shared_ptr<ProxyRuntime>> start(ProxyOptions options);
  ~ProxyRuntime();
  ProxyRuntime(const ProxyRuntime&) = delete;
  ProxyRuntime& operator=(const ProxyRuntime&) = delete;

  // Binds the listener every public tab shares, served as long as the runtime; answers its address.
  base::Result<std::string> start_shared_listener();
  // Binds a listener for one tab, served until the handle is dropped; its connections may reach
  // `granted` besides the public web.
  base::Result<std::unique_ptr<browser_webview::ViewProxyListener>> start_view_listener(
      std::optional<base::UrlOrigin> granted);

 private:
  // A bound listening socket, with an acceptor for it on every lane (in lane order).
  struct Listener {
    tcp::endpoint local;
    std::vector<tcp::acceptor> lanes;
  };

  explicit ProxyRuntime(ProxyOptions options);
  base::Result<Listener> bind_listener();
  // Serves `listener` on every lane, for the run or until the answered state is stopped.
  std::shared_ptr<ViewState> serve(Listener listener, std::optional<base::UrlOrigin> granted, bool for_the_run);

  std::shared_ptr<ProxyCore> core_;
  std::shared_ptr<ConnectionAdmission> admission_;
  std::shared_ptr<ViewState> shared_;  // the shared listener, once started
  std::mutex listeners_mutex_;
  std::vector<std::weak_ptr<ViewState>> listeners_;  // every listener served, to stop at the end
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<base::NamedThread> threads_;
};

// "127.0.0.1:50123".
std::string address_text(const tcp::endpoint& endpoint);

}  // namespace rorer_edazuri::browser_proxy
