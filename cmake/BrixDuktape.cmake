# The one JavaScript engine of the program: Duktape built from the amalgamated source that Debian's
# duktape-dev ships, with a configuration generated here from the packaged one. Two switches are
# turned on that the packaged library lacks: the interrupt counter and the execution time-out
# check, without which a looping script could never be stopped. The check calls
# brix_script_sandbox_timed_out() (src/base/script_sandbox.cpp) with the heap's user data.
#
# The regular-expression matcher's cap on backtracking steps is lowered too (see below).
#
# The generated folder holds copies of duktape.c and duktape.h beside the generated duk_config.h,
# so that their quoted includes find the generated configuration, never the packaged one.

find_path(DUKTAPE_SOURCE_DIR duktape.c PATHS /usr/share/duktape NO_DEFAULT_PATH REQUIRED)

set(BRIX_DUKTAPE_DIR ${CMAKE_BINARY_DIR}/generated/duktape)
file(READ ${DUKTAPE_SOURCE_DIR}/duk_config.h _brix_duk_config)

function(_brix_duk_switch from to)
  string(FIND "${_brix_duk_config}" "${from}" _at)
  if(_at EQUAL -1)
    message(FATAL_ERROR "The packaged duk_config.h has no line \"${from}\"; the engine's configuration cannot be generated.")
  endif()
  string(REPLACE "${from}" "${to}" _changed "${_brix_duk_config}")
  set(_brix_duk_config "${_changed}" PARENT_SCOPE)
endfunction()

_brix_duk_switch("#undef DUK_USE_INTERRUPT_COUNTER" "#define DUK_USE_INTERRUPT_COUNTER")
_brix_duk_switch("#undef DUK_USE_EXEC_TIMEOUT_CHECK" [=[
#if defined(__cplusplus)
extern "C" int brix_script_sandbox_timed_out(void *udata);
#else
extern int brix_script_sandbox_timed_out(void *udata);
#endif
#define DUK_USE_EXEC_TIMEOUT_CHECK(udata) brix_script_sandbox_timed_out((udata))]=])

# Written through a scratch copy, so an unchanged result keeps its time and nothing rebuilds.
function(_brix_duk_write name content)
  file(WRITE ${BRIX_DUKTAPE_DIR}/scratch/${name} "${content}")
  configure_file(${BRIX_DUKTAPE_DIR}/scratch/${name} ${BRIX_DUKTAPE_DIR}/${name} COPYONLY)
endfunction()

_brix_duk_write(duk_config.h "${_brix_duk_config}")

# The regular-expression matcher does not ask the time-out check; its own cap on backtracking
# steps (a billion, many seconds of work) comes down to ten million, a fraction of a second.
file(READ ${DUKTAPE_SOURCE_DIR}/duktape.c _brix_duk_source)
set(_brix_duk_steps "#define DUK_RE_EXECUTE_STEPS_LIMIT 1000000000L /* 1e9 */")
string(FIND "${_brix_duk_source}" "${_brix_duk_steps}" _at)
if(_at EQUAL -1)
  message(FATAL_ERROR "The packaged duktape.c has no line \"${_brix_duk_steps}\"; the engine cannot be bounded.")
endif()
string(REPLACE "${_brix_duk_steps}" "#define DUK_RE_EXECUTE_STEPS_LIMIT 10000000L" _brix_duk_source "${_brix_duk_source}")
_brix_duk_write(duktape.c "${_brix_duk_source}")
configure_file(${DUKTAPE_SOURCE_DIR}/duktape.h ${BRIX_DUKTAPE_DIR}/duktape.h COPYONLY)

add_library(brix_duktape STATIC ${BRIX_DUKTAPE_DIR}/duktape.c)
# Not our code: built as it comes, without our warnings.
target_compile_options(brix_duktape PRIVATE -w)
target_include_directories(brix_duktape PUBLIC ${BRIX_DUKTAPE_DIR})
target_link_libraries(brix_duktape PRIVATE m)
set_target_properties(brix_duktape PROPERTIES POSITION_INDEPENDENT_CODE ON)
