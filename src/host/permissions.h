#pragma once
// Site permissions of the main webview, decided by the application. The engine keeps no
// decisions of its own here: a page's request for the microphone or camera, and its question
// about a permission's state (navigator.permissions.query), go to the one handler the application
// registers. The handler answers later, from any thread, so it may ask the user first; an answer
// that is dropped unanswered denies (a request) or says "prompt" (a query).
//
// Only the main webview asks; browser tabs keep the engine's own handling, which denies.

#include <functional>
#include <string>

namespace rorer_edazuri::host {

enum class PermissionState { granted, denied, prompt };

// A page asks for capture devices (getUserMedia).
struct MediaAccessRequest {
  std::string webview_label;
  std::string origin;  // the page's origin as scheme://host[:port]
  bool microphone = false;
  bool camera = false;
};

// A page asks what a permission's state is; `name` as the page named it ("microphone", "camera", ...).
struct PermissionQuery {
  std::string webview_label;
  std::string origin;
  std::string name;
};

using MediaAccessAnswer = std::function<void(bool granted)>;
using PermissionStateAnswer = std::function<void(PermissionState state)>;

struct PermissionHandler {
  // Answers true to let the page have the devices it asked for.
  std::function<void(const MediaAccessRequest&, MediaAccessAnswer)> media_access;
  // Answers the state; false when the handler leaves the question to the engine.
  std::function<bool(const PermissionQuery&, PermissionStateAnswer)> state_query;
};

// "granted", "denied" or "prompt", as pages name them.
inline const char* permission_state_name(PermissionState state) {
  switch (state) {
    case PermissionState::granted: return "granted";
    case PermissionState::denied: return "denied";
    case PermissionState::prompt: return "prompt";
  }
  return "prompt";
}

}  // namespace rorer_edazuri::host
