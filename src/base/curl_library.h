#pragma once
// libcurl, loaded when the first HTTP client is built rather than when the program starts.
//
// Linking libcurl in brings its whole network and TLS stack into every start (libssl, GnuTLS and
// p11-kit through librtmp, Kerberos, LDAP, SASL, SSH, nghttp2, libpsl): about fifteen libraries to
// map and relocate, and GnuTLS's load-time initialisation, before the window can show. The shell
// makes its first request well after its window is up, and on the set-up screen makes none, so
// the library is opened on first use and stays loaded for the rest of the process.

#include <curl/curl.h>

#include "base/result.h"

namespace rorer_edazuri::base {

// The shared object opened on first use: the ABI the headers were written for.
inline constexpr const char* kCurlLibraryName = "libcurl.so.4";

// The libcurl entry points the HTTP client calls.
struct CurlLibrary {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

// Opens `library_name` and looks up every entry point. The handle is never closed: libcurl's
// global state lives as long as the process. A library that is missing or lacks an entry point is
// an error sentence naming the package to install.
Result<CurlLibrary> open_curl_library(const char* library_name);

// The process's libcurl, opened and globally initialised once (thread-safe); later calls return
// the same table, or the same error.
Result<const CurlLibrary*> curl_library();

}  // namespace rorer_edazuri::base
