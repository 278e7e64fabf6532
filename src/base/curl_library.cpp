/*
 * Opens libcurl with dlopen, fills a table of function pointers through dlsym and gives callers
 * one shared pointer to that table. curl_library() stores the first outcome in a static, success
 * or error, so dlopen and curl_global_init are not tried again. open_curl_library() called
 * directly only fills a table: the global initialisation is added by load_process_library().
 */
#include "base/curl_library.h"

#include <dlfcn.h>

#include <fmt/format.h>

namespace rorer_edazuri::base {

namespace {

std::string last_dl_error() {
  // dlerror clears its message when read, so this is called once per failure and before any other
  // dl call.
  const char* text = dlerror();
  return text ? text : "no reason given";
}

template <class Function>
bool look_up(void* handle, const char* name, Function& out) {
  out = reinterpret_cast<Function>(dlsym(handle, name));
  return out != nullptr;
}

Result<const CurlLibrary*> load_process_library() {
  static CurlLibrary library;
  auto opened = open_curl_library(kCurlLibraryName);
  if (!opened) return std::move(opened).take_error();
  library = *opened;
  // Runs before the table is handed out, since easy handles need libcurl's global state.
  CURLcode code = library.global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) {
    return err(fmt::format("The HTTP client could not be initialised: {}.", library.easy_strerror(code)));
  }
  return &library;
}

}  // namespace

Result<CurlLibrary> open_curl_library(const char* library_name) {
  void* handle = dlopen(library_name, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    return err(fmt::format("The HTTP library {} could not be loaded ({}): install the libcurl4 package and start again.",
                           library_name, last_dl_error()));
  }
  CurlLibrary library;
  const char* missing = nullptr;
  // The chain stops at the first failed lookup, so dlerror still describes the name in `missing`.
  if (!look_up(handle, "curl_global_init", library.global_init)) missing = "curl_global_init";
  else if (!look_up(handle, "curl_easy_init", library.easy_init)) missing = "curl_easy_init";
  else if (!look_up(handle, "curl_easy_setopt", library.easy_setopt)) missing = "curl_easy_setopt";
  else if (!look_up(handle, "curl_easy_perform", library.easy_perform)) missing = "curl_easy_perform";
  else if (!look_up(handle, "curl_easy_getinfo", library.easy_getinfo)) missing = "curl_easy_getinfo";
  else if (!look_up(handle, "curl_easy_strerror", library.easy_strerror)) missing = "curl_easy_strerror";
  else if (!look_up(handle, "curl_easy_cleanup", library.easy_cleanup)) missing = "curl_easy_cleanup";
  else if (!look_up(handle, "curl_slist_append", library.slist_append)) missing = "curl_slist_append";
  else if (!look_up(handle, "curl_slist_free_all", library.slist_free_all)) missing = "curl_slist_free_all";
  if (missing) {
    // Copied out before dlclose, which may replace the dlerror text.
    std::string reason = last_dl_error();
    dlclose(handle);
    return err(fmt::format("The HTTP library {} lacks {} ({}): install a current libcurl4 package and start again.",
                           library_name, missing, reason));
  }
  return library;
}

Result<const CurlLibrary*> curl_library() {
  static const Result<const CurlLibrary*> loaded = load_process_library();
  return loaded;
}

}  // namespace rorer_edazuri::base
