/*
 * Saves the body of an http answer under a destination. download_url_to_file runs one request and
 * does not repeat the check of check_local_http_url, so callers have to pass a URL that went
 * through it. Status and body pieces flow into a DownloadSink, which opens its temporary file only
 * after a good status; the file replaces the destination only once the stream has succeeded. On an
 * earlier exit the temporary file goes with the sink.
 */
#include "app/native/native_downloads.h"

#include <fmt/format.h>

#include "app/native/native_refusal.h"

namespace {
// Every refusal of this file leaves a line under this target naming its cause.
constexpr std::string_view kRefusalLog = "rorer_edazuri::native_file_dialogs";
}  // namespace

namespace rorer_edazuri::native_file_dialogs {

namespace fs = std::filesystem;

namespace {

bool is_local_host(const base::UrlHost& host) {
  switch (host.kind()) {
    // Only this exact name counts; nothing is resolved here.
    case base::UrlHost::Kind::Domain: return host.name() == "localhost";
    case base::UrlHost::Kind::Ipv4: return (host.ip().v4_value() >> 24) == 127;
    case base::UrlHost::Kind::Ipv6: {
      // Only ::1 itself: a mapped or translated IPv4 loopback is another address to the system.
      const auto groups = host.ip().v6_groups();
      for (std::size_t k = 0; k < 7; ++k) {
        if (groups[k] != 0) return false;
      }
      return groups[7] == 1;
    }
    default: return false;
  }
}

}  // namespace

base::Result<base::Url> check_local_http_url(std::string_view text) {
  auto url = base::Url::parse(text);
  // The order matters: the URL has to have parsed before its parts are read, and the host has to
  // exist before it is dereferenced.
  if (!url || url->scheme() != "http" || url->has_credentials() || !url->host() || !is_local_host(*url->host())) {
    return native_refusal::refuse(kRefusalLog, std::string(kLocalHttpOnlyText));
  }
  return std::move(*url);
}

base::Status DownloadSink::fail(base::Error error) {
  own_error_ = error.message;
  return error;
}

base::Status DownloadSink::head(long status) {
  if (status < 200 || status > 299) return fail(base::err(fmt::format("Download failed with status {}.", status)));
  auto file = ExportTempFile::create(destination_);
  if (!file) return fail(std::move(file).take_error());
  file_.emplace(std::move(*file));
  return {};
}

base::Status DownloadSink::piece(std::span<const std::uint8_t> bytes) {
  if (!file_) return fail(base::err("Download failed: the body came before the answer's status."));
  if (auto written = file_->append(bytes); !written) return fail(std::move(written).take_error());
  return {};
}

base::Result<ExportTempFile> DownloadSink::take() {
  if (!file_) return native_refusal::refuse(kRefusalLog, "Download failed: no answer arrived.");
  ExportTempFile file = std::move(*file_);
  // Moving out of the optional leaves it engaged; the reset makes a second take refuse instead of
  // handing out an emptied file.
  file_.reset();
  return file;
}

base::Status download_url_to_file(const base::Url& url, const fs::path& destination) {
  base::HttpClientOptions options;
  options.connect_timeout = kDownloadConnectLimit.get();
  options.stall_timeout = kDownloadIdleLimit.get();
  options.use_environment_proxy = false;
  // A redirect could lead to a host that check_local_http_url has not seen.
  options.follow_redirects = false;
  auto client = base::HttpClient::build(options);
  if (!client) return native_refusal::refuse(kRefusalLog, "Download failed: " + client.error());
  DownloadSink sink(destination);
  base::HttpStreamHandlers handlers;
  handlers.on_head = [&](long status, const base::HttpHeaders&) { return sink.head(status); };
  handlers.on_piece = [&](std::span<const std::uint8_t> bytes) { return sink.piece(bytes); };
  base::HttpRequest request;
  request.url = url.serialize();
  auto answer = client->stream(request, handlers);
  // Asked first, so that a 404 reads "Download failed with status 404." and not as a transport
  // failure.
  if (sink.own_error()) return native_refusal::refuse(kRefusalLog, *sink.own_error());
  if (!answer) return native_refusal::refuse(kRefusalLog, "Download failed: " + answer.error());
  auto file = sink.take();
  if (!file) return std::move(file).take_error();
  return file->commit();
}

}  // namespace rorer_edazuri::native_file_dialogs
