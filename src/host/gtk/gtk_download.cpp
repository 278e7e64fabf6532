#include "host/gtk/gtk_download.h"

#include <fmt/format.h>

#include "base/panic.h"
#include "host/gtk/gtk_backend.h"
#include "host/gtk/gtk_webview.h"

namespace rorer_edazuri::host::gtk {

void GtkDownload::follow(GtkBackend& backend, WebKitDownload* download) {
  auto handle = std::shared_ptr<GtkDownload>(new GtkDownload(backend, download));
  handle->self_ = handle;
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), handle.get());
  g_signal_connect(download, "failed", G_CALLBACK(on_failed_signal), handle.get());
  g_signal_connect(download, "finished", G_CALLBACK(on_finished_signal), handle.get());
}

GtkDownload::GtkDownload(GtkBackend& backend, WebKitDownload* download)
    : backend_(backend), download_(WEBKIT_DOWNLOAD(g_object_ref(download))) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  url_ = uri ? uri : "";
  if (auto view = backend.find_view(webkit_download_get_web_view(download))) label_ = view->label();
}

GtkDownload::~GtkDownload() {
  g_signal_handlers_disconnect_by_data(download_, this);
  g_object_unref(download_);
}

base::Status GtkDownload::set_destination(const std::filesystem::path& path) {
  // The name is claimed first, so that nothing already there is ever touched: the engine removes
  // its destination when a download fails, and would take a user's file with it.
  if (auto claimed = claim_download_destination(path); !claimed) return claimed;
  auto done = backend_.main_thread().call([this, path] {
    // This engine's API names the destination by a file: URI.
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!uri) return false;
    // What is at the path is the empty file claimed above.
    webkit_download_set_allow_overwrite(download_, TRUE);
    webkit_download_set_destination(download_, uri);
    g_free(uri);
    return true;
  });
  if (!done || !*done) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
  if (!done) return base::err("The download could not be placed: the main thread did not answer in time.");
  if (!*done) return base::err(fmt::format("The download could not be placed at {}: that is not an absolute path.", path.string()));
  return {};
}

void GtkDownload::cancel() {
  backend_.post([self = shared_from_this()] { webkit_download_cancel(self->download_); });
}

void GtkDownload::on_finished(std::function<void(const std::filesystem::path&)> done) {
  backend_.main_thread().call([this, &done] {
    end_.on_finished(std::move(done));
    return true;
  });
}

void GtkDownload::on_failed(std::function<void(const std::string&)> failed) {
  backend_.main_thread().call([this, &failed] {
    end_.on_failed(std::move(failed));
    return true;
  });
}

gboolean GtkDownload::on_decide_destination(WebKitDownload*, gchar* suggested, gpointer data) {
  auto* self = static_cast<GtkDownload*>(data);
  self->suggested_ = suggested ? suggested : "";
  // The response is known by now. The engine says 0 for a length the server did not announce.
  if (WebKitURIResponse* response = webkit_download_get_response(self->download_)) {
    if (const guint64 length = webkit_uri_response_get_content_length(response); length > 0) {
      self->expected_size_ = length;
    }
  }
  auto handle = self->shared_from_this();
  if (auto* sink = self->backend_.sink()) {
    sink->on_download(handle);
  } else {
    webkit_download_cancel(self->download_);
  }
  return TRUE;  // the application decides, now or later
}

void GtkDownload::on_failed_signal(WebKitDownload*, GError* error, gpointer data) {
  auto* self = static_cast<GtkDownload*>(data);
  self->failure_ = error && error->message ? error->message : "the download failed";
}

void GtkDownload::on_finished_signal(WebKitDownload* download, gpointer data) {
  auto* self = static_cast<GtkDownload*>(data);
  auto keep = std::move(self->self_);  // released when this handler returns
  // WebKit reports the end of a failed download too, after its failure.
  base::run_guarded([&] {
    if (!self->failure_.empty()) {
      self->end_.fail(self->failure_);
    } else {
      std::filesystem::path path;
      if (const char* destination = webkit_download_get_destination(download)) {
        gchar* file = g_filename_from_uri(destination, nullptr, nullptr);
        path = file ? file : destination;
        g_free(file);
      }
      self->end_.finish(path);
    }
  });
}

}  // namespace rorer_edazuri::host::gtk
