#pragma once
// The script side of a headless page: the bounded script sandbox holding one page's
// globals across evaluations, so that a script run in a headless webview answers what it returns,
// as it would in a real one. It has no document and no network; `window` is the global object.

#include <memory>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace rorer_edazuri::host::headless {

class ScriptRealm {
 public:
  ScriptRealm();
  ~ScriptRealm();
  ScriptRealm(const ScriptRealm&) = delete;
  ScriptRealm& operator=(const ScriptRealm&) = delete;

  // Runs `script` and answers its completion value as JSON: undefined (and anything JSON cannot
  // hold, such as a function) is null. A script that throws answers "The page's script failed: "
  // and what it threw. Not thread-safe: the owner serialises calls.
  base::Result<base::Json> evaluate(const std::string& script);

 private:
  struct Heap;
  std::unique_ptr<Heap> heap_;
};

}  // namespace rorer_edazuri::host::headless
