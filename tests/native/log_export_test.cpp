/*
 * Checks downloads from the local backend into the downloads folder, and saves from a local URL to
 * a chosen file. A small socket server plays the backend: it answers the sign-in itself, records
 * the request line and authorization of any other request, and sends what the test's script
 * returns. The fixture stores a secret and puts the server's port into the shell's backend state;
 * this has to happen before a log export that is meant to reach the server. The tests cover how
 * the fetched address is built, failed and stalled transfers, file naming and which URLs are
 * refused.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/backend/backend_state.h"
#include "app/native/native_downloads.h"
#include "base/time_limit.h"
#include "native/native_test_support.h"
#include "shell/shell_test_support.h"
#include "support/loopback_server.h"
#include "support/studio_standin.h"

namespace rorer_edazuri::native_test {
namespace {

using base::Json;

// A backend on a loopback port of its own: it signs the desktop in (any secret) and answers the
// log export as the test chooses, writing the answer in whatever pieces and pauses it is told.
class ExportBackend {
 public:
  // The raw answer to the export, sent in parts; an empty part is a pause until the server stops.
  using Script = std::function<std::vector<std::string>(const std::string& target)>;

  // The port is left at zero, so the system picks a free one and getsockname reads it back. The
  // accepting thread starts last, when every member it uses has been built and the port is known.
  explicit ExportBackend(Script script) : script_(std::move(script)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("no loopback listener");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  // Stops in a fixed order: the flag is set and paused workers are woken, then shutting down the
  // listener makes the blocked accept return. No lock is held while joining, because workers still
  // need the mutex to finish.
  ~ExportBackend() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    released_.notify_all();
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    // The acceptor is the one thread that adds workers, so after this join the list no longer
    // changes and can be walked without the lock.
    acceptor_.join();
    for (auto& worker : workers_) worker.join();
  }
  std::uint16_t port() const { return port_; }
  // The request lines of the exports asked for, and the authorization each carried.
  std::vector<std::pair<std::string, std::string>> exports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return exports_;
  }

 private:
  void accept_loop() {
    for (;;) {
      int connection = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      // The flag is read under the lock, so a connection that arrives during the stop is closed
      // without starting a worker.
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) {
        ::close(connection);
        return;
      }
      workers_.emplace_back([this, connection] { serve(connection); });
    }
  }
  // Serves one request per connection. It reads up to the blank line that ends the head and
  // ignores any body; a closed connection ends the reading early.
  void serve(int connection) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string line = head.substr(0, head.find("\r\n"));
    // The target is what stands between the first and the last space: in "GET /x HTTP/1.1" these
    // are at 3 and 6, so two characters are taken from position 4.
    const std::string target = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
    std::vector<std::string> parts;
    if (target == "/api/auth/desktop-login") {
      parts = {testkit::LoopbackServer::answer(200, "OK", R"({"access_token":"session-token","refresh_token":"r"})")};
    } else {
      std::string authorization;
      // The prefix is 15 characters long and matched with this exact spelling. A request without
      // the header is recorded with an empty string.
      if (auto at = head.find("Authorization: "); at != std::string::npos) {
        authorization = head.substr(at + 15, head.find("\r\n", at) - at - 15);
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        exports_.emplace_back(line, authorization);
      }
      // The script runs outside the lock, so parallel requests can be inside it at once and any
      // state it keeps has to allow for that.
      parts = script_(target);
    }
    for (const auto& part : parts) {
      // During a pause the connection stays open and silent, which a client cannot tell from a
      // stalled server. The send below suppresses SIGPIPE, since a client that has given up would
      // otherwise end the process.
      if (part.empty()) {
        std::unique_lock<std::mutex> lock(mutex_);
        released_.wait(lock, [&] { return stopping_; });
        continue;
      }
      (void)::send(connection, part.data(), part.size(), MSG_NOSIGNAL);
    }
    ::close(connection);
  }

  Script script_;
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  // Guards stopping_, exports_ and additions to workers_, and is the mutex released_ waits with.
  std::mutex mutex_;
  std::condition_variable released_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  std::vector<std::pair<std::string, std::string>> exports_;
};

std::vector<std::string> whole(const std::string& body) {
  return {testkit::LoopbackServer::answer(200, "OK", body, "Content-Type: application/zip\r\n")};
}

class LogExport : public ::testing::Test {
 protected:
  NativeHome f;
  std::unique_ptr<host::headless::HeadlessDriver> driver = testkit::start_shell();
  fs::path downloads = driver->app().paths().download_dir().value();

  // The port is written straight into the shell's backend state, so no real backend process is
  // needed for an export.
  void serve_backend(ExportBackend& backend) {
    testkit::write_desktop_secret(f.studio(), "secret");
    driver->app().try_state<BackendProcess>()->data.lock()->validated_port = backend.port();
  }
  host::IpcAnswer export_logs(const std::string& url, const std::string& filename = "vozev-logs.zip",
                              Json ui_token = nullptr) {
    return driver->invoke("download_logs_to_downloads", Json{{"url", url}, {"filename", filename}, {"uiToken", ui_token}});
  }
  std::vector<std::string> downloaded() {
    std::vector<std::string> names;
    // The folder may not exist before the first download, and that counts as empty.
    if (!fs::exists(downloads)) return names;
    for (const auto& entry : fs::directory_iterator(downloads)) names.push_back(entry.path().filename());
    // Directory order is unspecified; sorting makes the lists comparable.
    std::sort(names.begin(), names.end());
    return names;
  }
};

const std::string kEndpoint = "/api/settings/debug/logs/export";

TEST_F(LogExport, FetchesTheBareEndpointFromTheBackendWithTheSessionToken) {
  ExportBackend backend([](const std::string&) { return whole("PK-archive"); });
  serve_backend(backend);
  // Another host, port, prefix and query: the archive still comes from 127.0.0.1 at the backend's port.
  auto saved = export_logs("http://localhost:1/prefix" + kEndpoint + "?x=1#f", "C:\\Users\\me\\logs-today.zip",
                           "page-token");
  ASSERT_EQ(error_of(saved), "");
  // The answer is a full path with links resolved, and of the Windows path given as filename just
  // the last part is used.
  EXPECT_EQ(saved.value, (fs::canonical(downloads) / "logs-today.zip").string());
  EXPECT_EQ(testkit::read_file(downloads / "logs-today.zip"), "PK-archive");
  const auto seen = backend.exports();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, "GET " + kEndpoint + " HTTP/1.1");
  EXPECT_EQ(seen[0].second, "Bearer session-token");  // the session's token wins over the page's

  // The name is taken: the next export goes beside it, and two at once get two names.
  std::vector<std::future<host::IpcAnswer>> pending;
  for (int k = 0; k < 2; ++k) {
    pending.push_back(driver->invoke_async(
        "download_logs_to_downloads", Json{{"url", "http://127.0.0.1" + kEndpoint}, {"filename", "logs-today.zip"}}));
  }
  // Either download may claim either name, so the answers are compared as a set.
  std::set<std::string> answers;
  for (auto& answer : pending) answers.insert(answer.get().value.get<std::string>());
  EXPECT_EQ(answers, (std::set<std::string>{(fs::canonical(downloads) / "logs-today (2).zip").string(),
                                            (fs::canonical(downloads) / "logs-today (3).zip").string()}));
  // A space sorts before a dot, which puts the numbered names ahead of the plain one.
  EXPECT_EQ(downloaded(), (std::vector<std::string>{"logs-today (2).zip", "logs-today (3).zip", "logs-today.zip"}));
  for (const auto& [line, authorization] : backend.exports()) EXPECT_EQ(line, "GET " + kEndpoint + " HTTP/1.1");
}

TEST_F(LogExport, FailedFetchesLeaveNothingBehind) {
  ExportBackend backend([](const std::string&) -> std::vector<std::string> {
    // The answers follow the order of the requests: a 404, then a redirect, then the stall. The
    // counter is atomic because scripts run on the server's worker threads.
    static std::atomic<int> calls{0};
    switch (calls++) {
      case 0: return {testkit::LoopbackServer::answer(404, "Not Found", "no")};
      case 1: return {testkit::LoopbackServer::answer(302, "Found", "", "Location: http://127.0.0.1:9/elsewhere\r\n")};
      // A head and the start of the body, then silence.
      default: return {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", ""};
    }
  });
  serve_backend(backend);
  const std::string url = "http://127.0.0.1" + kEndpoint;
  EXPECT_EQ(error_of(export_logs(url)), "Download failed with status 404.");
  EXPECT_EQ(error_of(export_logs(url)), "Download failed with status 302.");  // not followed
  // The third answer promises 100 bytes, sends 10 and goes silent without closing, so the idle
  // limit is what ends it; 300 milliseconds keeps the wait short.
  base::ScopedTimeLimit idle(native_file_dialogs::kDownloadIdleLimit, std::chrono::milliseconds(300));
  auto stalled = export_logs(url);
  EXPECT_TRUE(error_of(stalled).starts_with("Download failed: nothing arrived from 127.0.0.1:")) << error_of(stalled);
  EXPECT_TRUE(downloaded().empty()) << testing::PrintToString(downloaded());
  // Three requests for three calls confirm that the failures were not retried.
  EXPECT_EQ(backend.exports().size(), 3u);
}

TEST_F(LogExport, AChunkedBodyArrivesWhole) {
  ExportBackend backend([](const std::string&) -> std::vector<std::string> {
    // The first chunk, "hello", is split across two sends and the second carries an extension
    // after its size. Neither the cuts nor the framing may show up in the saved file.
    return {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", "lo\r\n", "6;ext=1\r\n world\r\n0\r\n\r\n"};
  });
  serve_backend(backend);
  // The leading "../" parts are dropped, so the file still lands in the downloads folder.
  auto saved = export_logs("http://127.0.0.1" + kEndpoint, "../../x.zip");
  ASSERT_EQ(error_of(saved), "");
  EXPECT_EQ(testkit::read_file(downloads / "x.zip"), "hello world");
}

TEST_F(LogExport, RefusalsComeBeforeAnyRequest) {
  ExportBackend backend([](const std::string&) { return whole("PK"); });
  // Text after the endpoint is refused, whereas the first test's prefix before it was accepted:
  // the path has to end with the endpoint.
  const std::pair<std::string, std::string> refused[] = {
      {"https://127.0.0.1" + kEndpoint, "Only local http URLs can be saved."},
      {"http://192.168.0.2" + kEndpoint, "Only local http URLs can be saved."},
      {"http://127.0.0.1/api/other", "Only the local log export endpoint can be downloaded."},
      {"http://127.0.0.1" + kEndpoint + "/more", "Only the local log export endpoint can be downloaded."},
  };
  for (const auto& [url, text] : refused) EXPECT_EQ(error_of(export_logs(url)), text) << url;
  EXPECT_TRUE(backend.exports().empty());
}

TEST(LocalHttpUrl, OnlyPlainHttpOnTheLoopback) {
  for (const char* url : {"http://localhost:5000/x", "http://127.1.2.3/x", "http://0x7f.1/x", "http://[::1]:80/",
                          "HTTP://LOCALHOST/x"}) {
    EXPECT_TRUE(native_file_dialogs::check_local_http_url(url)) << url;
  }
  for (const char* url : {"https://127.0.0.1/", "http://user@127.0.0.1/", "http://:pw@127.0.0.1/", "http://192.168.0.2/",
                          "http://[::ffff:127.0.0.1]/", "http://evil#@127.0.0.1/", "http://localhost.evil/",
                          "file:///etc/passwd", "127.0.0.1/x", ""}) {
    auto checked = native_file_dialogs::check_local_http_url(url);
    ASSERT_FALSE(checked) << url;
    EXPECT_EQ(checked.error(), "Only local http URLs can be saved.");
  }
  // A backslash ends the host as browsers read it: what is fetched is the loopback, never "evil".
  EXPECT_EQ(native_file_dialogs::check_local_http_url("http://127.0.0.1\\@evil/").value().serialize(),
            "http://127.0.0.1/@evil/");
}

TEST_F(LogExport, ASavedUrlIsFetchedAsCheckedWithoutCredentials) {
  ExportBackend backend([](const std::string&) { return whole("report body"); });
  auto& dialogs = driver->backend().scripted_dialogs();
  const fs::path target = f.folder(f.profile() / "out") / "report.csv";
  dialogs.answer_pick({target});
  // The backend's port comes from the URL itself, so the fixture's backend setup is not needed.
  // Unlike the log export, this command keeps the URL's own path and query.
  auto saved = driver->invoke("save_native_file_from_url",
                              Json{{"url", "http://127.0.0.1:" + std::to_string(backend.port()) + "\\@evil/r.csv?q=1"},
                                   {"fileName", "report.csv"}});
  ASSERT_EQ(error_of(saved), "");
  EXPECT_EQ(saved.value, "report.csv");
  EXPECT_EQ(testkit::read_file(target), "report body");
  const auto seen = backend.exports();
  ASSERT_EQ(seen.size(), 1u);
  // The backslash has become a slash, which makes "@evil" part of the path, and the empty second
  // value shows that no authorization was sent.
  EXPECT_EQ(seen[0], std::make_pair(std::string("GET /@evil/r.csv?q=1 HTTP/1.1"), std::string()));

  dialogs.answer_pick_outcome(host::PickOutcome::cancelled_by_user());
  EXPECT_TRUE(driver->invoke("save_native_file_from_url", Json{{"url", "http://localhost/x"}, {"fileName", "x"}})
                  .value.is_null());
  // No dialog answer is queued for this call; the URL alone decides the refusal.
  EXPECT_EQ(error_of(driver->invoke("save_native_file_from_url", Json{{"url", "http://10.0.0.1/"}, {"fileName", "x"}})),
            "Only local http URLs can be saved.");
}

}  // namespace
}  // namespace rorer_edazuri::native_test
