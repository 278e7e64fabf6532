# The include check: the boundaries between the layers and between the subsystem libraries, read
# from the sources themselves. Run as a script:
#   cmake -DSOURCE_DIR=<repository>/src -DDEPENDENCIES=<build>/app_dependencies.cmake -P CheckIncludes.cmake
# It lists every include that crosses a boundary and fails when there is one:
#   - src/base includes nothing of ours above it, src/platform nothing of the host or the app, and
#     src/host nothing of the app;
#   - src/app and the portable host (src/host without its gtk/ back end) include no operating-system,
#     GLib or GTK header: in src/app every <...> include is a C++ standard header or a header of a
#     library the system's own code may use; in the portable host no POSIX, GLib or GTK header;
#   - a subsystem folder of src/app includes only its own headers and those of the folders it
#     declares in src/app/CMakeLists.txt, and no back end of the host;
#   - the declared dependencies form no loop.

cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR OR NOT DEPENDENCIES)
  message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=<src> -DDEPENDENCIES=<app_dependencies.cmake> -P CheckIncludes.cmake")
endif()
include(${DEPENDENCIES})

# The headers of the C++20 standard library (the C headers in their <cxxx> form).
set(STANDARD_HEADERS
  algorithm any array atomic barrier bit bitset cassert cctype cerrno cfenv cfloat charconv chrono cinttypes
  climits clocale cmath codecvt compare complex concepts condition_variable coroutine csetjmp csignal cstdarg
  cstddef cstdint cstdio cstdlib cstring ctime cuchar cwchar cwctype deque exception execution filesystem
  format forward_list fstream functional future initializer_list iomanip ios iosfwd iostream istream iterator
  latch limits list locale map memory memory_resource mutex new numbers numeric optional ostream queue random
  ranges ratio regex scoped_allocator semaphore set shared_mutex source_location span sstream stack stdexcept
  stop_token streambuf string string_view syncstream system_error thread tuple type_traits typeindex typeinfo
  unordered_map unordered_set utility valarray variant vector version)
# Libraries the system's own code may include beside the standard library, by their folder or file.
# Asio is confined further, to the browser proxy's folders, by the call check (ctest
# "call_boundaries", whose allowances are in tests/structure/app_allowances.cpp).
set(APP_LIBRARY_PREFIXES "fmt/" "spdlog/" "nlohmann/" "brotli/" "asio.hpp" "asio/")
# What the portable host may not include: POSIX, Linux, GLib, GTK and the windowing system.
set(SYSTEM_HEADER_REGEX
  "^(unistd|fcntl|signal|poll|dirent|pwd|grp|termios|spawn|pthread|sched|dlfcn|netdb|ifaddrs|semaphore|mqueue|syslog|utmp|glob|fnmatch|libgen|ftw|wordexp|strings)\\.h$|^(sys|arpa|netinet|net|linux|asm|bits)/|^(glib|gio|gobject|gtk|gdk|gdk-pixbuf|webkit2|webkit|libsoup|libayatana-appindicator|JavaScriptCore|cairo|pango|X11)[/.-]|^glib\\.h$")

set(problems "")
macro(report file line text)
  file(RELATIVE_PATH _relative ${SOURCE_DIR}/.. ${file})
  string(APPEND problems "${_relative}:${line}: ${text}\n")
endmacro()

# Every "#include" line of a file, as "<line number>|<delimiter><name>" entries in `out`.
function(read_includes file out)
  file(STRINGS ${file} lines)
  set(number 0)
  set(found "")
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*([<\"])([^>\"]+)[>\"]")
      list(APPEND found "${number}|${CMAKE_MATCH_1}${CMAKE_MATCH_2}")
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# Every source below `folder`, whatever its extension: a header named .hpp or a source named .cc is
# read like the others.
set(SOURCE_EXTENSIONS h hh hpp hxx h++ ipp inl inc tpp tcc ixx cppm c cc cpp cxx c++ cp C)
function(sources_of folder out)
  set(patterns "")
  foreach(extension ${SOURCE_EXTENSIONS})
    list(APPEND patterns ${folder}/*.${extension})
  endforeach()
  file(GLOB_RECURSE files ${patterns})
  list(REMOVE_DUPLICATES files)
  set(${out} "${files}" PARENT_SCOPE)
endfunction()

# The layers below the app: which of our own folders each may include.
foreach(layer base platform host)
  if(layer STREQUAL "base")
    set(allowed "base")
  elseif(layer STREQUAL "platform")
    set(allowed "base|platform")
  else()
    set(allowed "base|platform|host")
  endif()
  sources_of(${SOURCE_DIR}/${layer} files)
  foreach(file ${files})
    read_includes(${file} includes)
    string(FIND "${file}" "${SOURCE_DIR}/host/gtk/" in_gtk)
    foreach(entry ${includes})
      string(REGEX MATCH "^([0-9]+)\\|(.)(.*)$" _ "${entry}")
      set(line ${CMAKE_MATCH_1})
      set(delimiter "${CMAKE_MATCH_2}")
      set(name "${CMAKE_MATCH_3}")
      if(delimiter STREQUAL "\"" AND name MATCHES "^(base|platform|host|app)/" AND NOT name MATCHES "^(${allowed})/")
        report(${file} ${line} "\"${name}\" in src/${layer}, which may include only ${allowed} of ours: nothing below may know what is above it")
      endif()
      file(RELATIVE_PATH relative ${SOURCE_DIR} ${file})
      if(layer STREQUAL "host" AND in_gtk EQUAL -1 AND delimiter STREQUAL "<" AND name MATCHES "${SYSTEM_HEADER_REGEX}")
        report(${file} ${line} "<${name}> in the portable host: operating-system, GLib and GTK calls belong in src/platform or the gtk back end")
      endif()
    endforeach()
  endforeach()
endforeach()

# The subsystem folders of src/app.
file(GLOB app_entries LIST_DIRECTORIES true ${SOURCE_DIR}/app/*)
foreach(entry ${app_entries})
  get_filename_component(folder ${entry} NAME)
  if(IS_DIRECTORY ${entry} AND NOT folder IN_LIST BRIX_APP_FOLDERS)
    report(${entry} 0 "is a folder of src/app without a library: declare it with brix_app_library() in src/app/CMakeLists.txt")
  endif()
endforeach()

foreach(folder ${BRIX_APP_FOLDERS})
  set(declared "${BRIX_APP_DEPENDS_${folder}}")
  sources_of(${SOURCE_DIR}/app/${folder} files)
  foreach(file ${files})
    read_includes(${file} includes)
    foreach(entry ${includes})
      string(REGEX MATCH "^([0-9]+)\\|(.)(.*)$" _ "${entry}")
      set(line ${CMAKE_MATCH_1})
      set(delimiter "${CMAKE_MATCH_2}")
      set(name "${CMAKE_MATCH_3}")
      if(delimiter STREQUAL "<")
        set(permitted FALSE)
        if(name IN_LIST STANDARD_HEADERS)
          set(permitted TRUE)
        endif()
        foreach(prefix ${APP_LIBRARY_PREFIXES})
          string(FIND "${name}" "${prefix}" at)
          if(at EQUAL 0)
            set(permitted TRUE)
          endif()
        endforeach()
        file(RELATIVE_PATH relative ${SOURCE_DIR} ${file})
        if(NOT permitted)
          report(${file} ${line} "<${name}> in src/app, which includes only the C++ standard library, fmt, spdlog, nlohmann, brotli and asio: operating-system, GLib and GTK calls belong behind an interface in src/platform")
        endif()
      elseif(name MATCHES "^app/([^/]+)/")
        set(target ${CMAKE_MATCH_1})
        if(NOT target STREQUAL folder AND NOT target IN_LIST declared)
          if(declared)
            string(REPLACE ";" ", " listed "${declared}")
          else()
            set(listed "nothing")
          endif()
          report(${file} ${line} "\"${name}\", but brix_app_${folder} does not depend on ${target} (it declares: ${listed}): declare the dependency in src/app/CMakeLists.txt if it makes no loop, else move the shared piece down")
        endif()
      elseif(name MATCHES "^host/(gtk|headless)/")
        report(${file} ${line} "\"${name}\" in src/app, which uses the host through its portable interface, never a back end")
      elseif(NOT name MATCHES "^(base|platform|host)/")
        report(${file} ${line} "\"${name}\": includes of ours name their layer (app/, host/, platform/ or base/)")
      endif()
    endforeach()
  endforeach()
endforeach()

# No loop among the declared dependencies: a depth-first walk that meets a folder still on its path.
function(walk folder path)
  if(folder IN_LIST path)
    list(APPEND path ${folder})
    string(REPLACE ";" " -> " cycle "${path}")
    set(loop_found "${cycle}" PARENT_SCOPE)
    return()
  endif()
  list(APPEND path ${folder})
  foreach(next ${BRIX_APP_DEPENDS_${folder}})
    walk(${next} "${path}")
    if(loop_found)
      set(loop_found "${loop_found}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()
foreach(folder ${BRIX_APP_FOLDERS})
  set(loop_found "")
  walk(${folder} "")
  if(loop_found)
    string(APPEND problems "src/app/CMakeLists.txt: the declared dependencies form a loop: ${loop_found}\n")
    break()
  endif()
endforeach()

if(problems)
  # One unwrapped line a problem, so that each reads as file:line: what.
  message(NOTICE "${problems}")
  message(FATAL_ERROR "Includes cross a boundary (listed above).")
endif()
list(LENGTH BRIX_APP_FOLDERS count)
message(STATUS "Include boundaries hold: base, platform, host and ${count} subsystem libraries")
