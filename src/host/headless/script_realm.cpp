#include "host/headless/script_realm.h"

#include <duktape.h>
#include <fmt/format.h>

namespace rorer_edazuri::host::headless {

namespace {

constexpr std::string_view kFailed = "The page's script failed: ";

// The value on the top of the stack as JSON text, or undefined; runs protected, since encoding
// can throw (a cycle, or a getter that throws).
duk_ret_t encode_top(duk_context* ctx, void*) {
  duk_json_encode(ctx, -1);
  return 1;
}

}  // namespace

struct ScriptRealm::Heap {
  duk_context* ctx = nullptr;
  ~Heap() {
    if (ctx) duk_destroy_heap(ctx);
  }
};

ScriptRealm::ScriptRealm() : heap_(std::make_unique<Heap>()) {
  heap_->ctx = duk_create_heap_default();
  if (!heap_->ctx) return;
  duk_push_global_object(heap_->ctx);
  duk_put_global_string(heap_->ctx, "window");
}

ScriptRealm::~ScriptRealm() = default;

base::Result<base::Json> ScriptRealm::evaluate(const std::string& script) {
  duk_context* ctx = heap_->ctx;
  if (!ctx) return base::err(fmt::format("{}the script engine could not start.", kFailed));
  const duk_idx_t base = duk_get_top(ctx);
  auto settle = [&](base::Result<base::Json> answer) {
    duk_set_top(ctx, base);
    return answer;
  };
  if (duk_peval_lstring(ctx, script.data(), script.size()) != 0) {
    return settle(base::err(fmt::format("{}{}", kFailed, duk_safe_to_string(ctx, -1))));
  }
  if (duk_is_undefined(ctx, -1)) return settle(base::Json(nullptr));
  if (duk_safe_call(ctx, encode_top, nullptr, 1, 1) != 0) {
    return settle(base::err(fmt::format("{}{}", kFailed, duk_safe_to_string(ctx, -1))));
  }
  if (!duk_is_string(ctx, -1)) return settle(base::Json(nullptr));
  duk_size_t length = 0;
  const char* text = duk_get_lstring(ctx, -1, &length);
  return settle(base::parse_json(std::string_view(text, length)));
}

}  // namespace rorer_edazuri::host::headless
