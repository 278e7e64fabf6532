#include "base/script_sandbox.h"

#include <duktape.h>
#include <fmt/format.h>

#include <cstdlib>
#include <cstring>

#include "base/log.h"

namespace rorer_edazuri::base {

namespace {

constexpr std::string_view kLogTarget = "rorer_edazuri::script_sandbox";

using SteadyClock = std::chrono::steady_clock;

// What the engine's allocator and its time-out check see through the heap's user data.
struct SandboxHeap {
  ScriptLimits limits;
  std::size_t used = 0;
  bool refused = false;  // an allocation was refused during the current run
  std::optional<SteadyClock::time_point> deadline;
  bool timed_out = false;
  std::vector<ScriptSandbox::HostFunction> functions;
};

// Every block carries its size in front, so the heap's total is known; the header keeps the
// block's alignment.
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* heap_alloc(void* udata, duk_size_t size) {
  auto* heap = static_cast<SandboxHeap*>(udata);
  if (size == 0) return nullptr;
  if (size > heap->limits.heap_bytes - std::min(heap->used, heap->limits.heap_bytes)) {
    heap->refused = true;
    return nullptr;
  }
  auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (!block) return nullptr;
  std::memcpy(block, &size, sizeof size);
  heap->used += size;
  return block + kHeader;
}

void heap_free(void* udata, void* pointer) {
  if (!pointer) return;
  auto* heap = static_cast<SandboxHeap*>(udata);
  auto* block = static_cast<unsigned char*>(pointer) - kHeader;
  duk_size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  heap->used -= size;
  std::free(block);
}

void* heap_realloc(void* udata, void* pointer, duk_size_t size) {
  if (!pointer) return heap_alloc(udata, size);
  if (size == 0) {
    heap_free(udata, pointer);
    return nullptr;
  }
  auto* heap = static_cast<SandboxHeap*>(udata);
  auto* block = static_cast<unsigned char*>(pointer) - kHeader;
  duk_size_t old_size = 0;
  std::memcpy(&old_size, block, sizeof old_size);
  std::size_t others = heap->used - old_size;
  if (size > heap->limits.heap_bytes - std::min(others, heap->limits.heap_bytes)) {
    heap->refused = true;
    return nullptr;
  }
  auto* grown = static_cast<unsigned char*>(std::realloc(block, size + kHeader));
  if (!grown) return nullptr;
  std::memcpy(grown, &size, sizeof size);
  heap->used = others + size;
  return grown + kHeader;
}

// Errors outside a protected call end the process: every entry into the engine here is protected,
// so reaching this means the engine itself is broken.
void heap_fatal(void*, const char* message) {
  log::error(kLogTarget, "The script engine failed beyond recovery: {}", message ? message : "");
  log::flush();
  std::abort();
}

SandboxHeap* heap_of(duk_context* ctx) {
  duk_memory_functions functions{};
  duk_get_memory_functions(ctx, &functions);
  return static_cast<SandboxHeap*>(functions.udata);
}

// Pushes a JSON value as the script sees it: strings, numbers, booleans and null; anything else
// is undefined.
void push_json(duk_context* ctx, const Json& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    duk_push_lstring(ctx, text.data(), text.size());
  } else if (value.is_boolean()) {
    duk_push_boolean(ctx, value.get<bool>());
  } else if (value.is_number()) {
    duk_push_number(ctx, value.get<double>());
  } else if (value.is_null()) {
    duk_push_null(ctx);
  } else {
    duk_push_undefined(ctx);
  }
}

// True once the current run is past its time. The engine checks its time-out only every few
// thousand instructions, and a loop around a slow host function runs few of them, so every host
// call looks too: a run that is out of time gets no more host calls, each throws at once.
bool out_of_time(SandboxHeap& heap) {
  if (heap.timed_out) return true;
  if (!heap.deadline || SteadyClock::now() < *heap.deadline) return false;
  heap.timed_out = true;
  return true;
}

void push_out_of_time(duk_context* ctx) { duk_push_error_object(ctx, DUK_ERR_RANGE_ERROR, "%s", "out of time"); }

// Runs the host function and pushes its answer, or an Error to throw. Every C++ object lives in
// here, so that nothing is skipped when the caller throws into the script.
bool run_host_function(duk_context* ctx, SandboxHeap& heap, int index) {
  if (out_of_time(heap)) {
    push_out_of_time(ctx);
    return false;
  }
  std::vector<std::string> arguments;
  const duk_idx_t count = duk_get_top(ctx);
  for (duk_idx_t i = 0; i < count; ++i) {
    duk_size_t length = 0;
    const char* text = duk_safe_to_lstring(ctx, i, &length);
    arguments.emplace_back(text, length);
  }
  Result<Json> answer = err("The host function is missing.");
  try {
    if (index >= 0 && static_cast<std::size_t>(index) < heap.functions.size()) answer = heap.functions[index](arguments);
  } catch (const std::exception& error) {
    answer = err(error.what());
  }
  // The time the host function took counts: a call that ends past the deadline ends the run.
  if (out_of_time(heap)) {
    push_out_of_time(ctx);
    return false;
  }
  if (!answer) {
    duk_push_error_object(ctx, DUK_ERR_ERROR, "%s", answer.error().c_str());
    return false;
  }
  push_json(ctx, *answer);
  return true;
}

duk_ret_t call_host(duk_context* ctx) {
  if (!run_host_function(ctx, *heap_of(ctx), duk_get_current_magic(ctx))) return duk_throw(ctx);
  return 1;
}

// The safe-call bodies: they hold no C++ object, since an error unwinds them without destructors.
duk_ret_t encode_top(duk_context* ctx, void*) {
  duk_json_encode(ctx, -1);
  return 1;
}

struct CallRequest {
  const char* name;
  std::size_t name_size;
  const std::vector<std::string>* arguments;
};

duk_ret_t call_global(duk_context* ctx, void* udata) {
  auto* request = static_cast<CallRequest*>(udata);
  duk_get_global_lstring(ctx, request->name, request->name_size);
  for (const auto& argument : *request->arguments) duk_push_lstring(ctx, argument.data(), argument.size());
  duk_call(ctx, static_cast<duk_idx_t>(request->arguments->size()));
  return 1;
}

struct DefineRequest {
  const char* name;
  std::size_t name_size;
  int index;
};

duk_ret_t define_global(duk_context* ctx, void* udata) {
  auto* request = static_cast<DefineRequest*>(udata);
  duk_push_c_function(ctx, call_host, DUK_VARARGS);
  duk_set_magic(ctx, -1, request->index);
  duk_put_global_lstring(ctx, request->name, request->name_size);
  return 0;
}

}  // namespace

struct ScriptSandbox::Engine : SandboxHeap {
  duk_context* ctx = nullptr;
  ScriptFailure failure = ScriptFailure::none;

  ~Engine() {
    if (ctx) duk_destroy_heap(ctx);
  }

  void begin_run() {
    refused = false;
    timed_out = false;
    deadline = SteadyClock::now() + limits.run_time;
  }

  // Turns the protected call's outcome (`status`, the value on the top) into the answer, and puts
  // the stack back to `base`.
  Result<Json> finish_run(duk_int_t status, duk_idx_t base) {
    if (status == DUK_EXEC_SUCCESS && !duk_is_undefined(ctx, -1)) {
      status = duk_safe_call(ctx, encode_top, nullptr, 1, 1);
    }
    const bool stopped = timed_out;
    const bool starved = refused;
    deadline.reset();
    timed_out = false;
    Result<Json> answer = Json(nullptr);
    // A run that went past its time fails even when the script caught the stop and returned.
    if (status != DUK_EXEC_SUCCESS || stopped) {
      if (stopped) {
        failure = ScriptFailure::out_of_time;
        answer = err(fmt::format("The script ran longer than its limit of {} ms and was stopped.", limits.run_time.count()));
      } else if (starved) {
        failure = ScriptFailure::out_of_memory;
        answer = err(fmt::format("The script needed more than its {} KiB of memory and was stopped.", limits.heap_bytes / 1024));
      } else {
        failure = ScriptFailure::thrown;
        answer = err(std::string(duk_safe_to_string(ctx, -1)));
      }
    } else {
      failure = ScriptFailure::none;
      if (duk_is_string(ctx, -1)) {
        duk_size_t length = 0;
        const char* text = duk_get_lstring(ctx, -1, &length);
        answer = parse_json(std::string_view(text, length));
      }
    }
    duk_set_top(ctx, base);
    return answer;
  }
};

ScriptSandbox::ScriptSandbox(ScriptLimits limits) : engine_(std::make_unique<Engine>()) {
  engine_->limits = limits;
  SandboxHeap* heap = engine_.get();
  engine_->ctx = duk_create_heap(heap_alloc, heap_realloc, heap_free, heap, heap_fatal);
  if (!engine_->ctx) log::warn(kLogTarget, "The script engine could not start within {} bytes.", limits.heap_bytes);
}

ScriptSandbox::~ScriptSandbox() = default;

Status ScriptSandbox::define_function(std::string_view name, HostFunction function) {
  if (!engine_->ctx) return err("The script engine could not start.");
  engine_->functions.push_back(std::move(function));
  DefineRequest request{name.data(), name.size(), static_cast<int>(engine_->functions.size() - 1)};
  duk_idx_t base = duk_get_top(engine_->ctx);
  duk_int_t status = duk_safe_call(engine_->ctx, define_global, &request, 0, 1);
  std::string failure = status == DUK_EXEC_SUCCESS ? std::string() : duk_safe_to_string(engine_->ctx, -1);
  duk_set_top(engine_->ctx, base);
  if (status != DUK_EXEC_SUCCESS) return err(fmt::format("The function {} could not be defined: {}", name, failure));
  return {};
}

Result<Json> ScriptSandbox::evaluate(std::string_view source) {
  if (!engine_->ctx) {
    engine_->failure = ScriptFailure::no_engine;
    return err("The script engine could not start.");
  }
  duk_idx_t base = duk_get_top(engine_->ctx);
  engine_->begin_run();
  duk_int_t status = duk_peval_lstring(engine_->ctx, source.data(), source.size());
  return engine_->finish_run(status, base);
}

Result<Json> ScriptSandbox::call(std::string_view name, const std::vector<std::string>& arguments) {
  if (!engine_->ctx) {
    engine_->failure = ScriptFailure::no_engine;
    return err("The script engine could not start.");
  }
  duk_idx_t base = duk_get_top(engine_->ctx);
  CallRequest request{name.data(), name.size(), &arguments};
  engine_->begin_run();
  duk_int_t status = duk_safe_call(engine_->ctx, call_global, &request, 0, 1);
  return engine_->finish_run(status, base);
}

ScriptFailure ScriptSandbox::last_failure() const { return engine_->failure; }

const ScriptLimits& ScriptSandbox::limits() const { return engine_->limits; }

}  // namespace rorer_edazuri::base

// The engine asks this every few thousand instructions; once the run's time is up it keeps saying
// so until the run has unwound, so that no try/catch in the script can swallow the stop.
extern "C" int brix_script_sandbox_timed_out(void* udata) {
  auto* heap = static_cast<rorer_edazuri::base::SandboxHeap*>(udata);
  if (!heap || !heap->deadline) return 0;
  if (heap->timed_out) return 1;
  if (std::chrono::steady_clock::now() < *heap->deadline) return 0;
  heap->timed_out = true;
  return 1;
}
