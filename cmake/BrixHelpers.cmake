# Shared settings for every target of ours. A warning stops the build: what the compiler has to say
# about our code is read when it is written, not found among hundreds of lines later.
function(brix_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
  if(BRIX_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  # The fuzzing build compiles each library of ours anew with clang, unoptimised and instrumented,
  # on every run of the test command; a precompiled header per library spares it most of the
  # standard library, fmt, JSON and spdlog.
  get_target_property(type ${target} TYPE)
  if(BRIX_FUZZ AND type STREQUAL "STATIC_LIBRARY")
    target_precompile_headers(${target} PRIVATE
      "$<$<COMPILE_LANGUAGE:CXX>:${PROJECT_SOURCE_DIR}/src/precompiled.h>")
  endif()
endfunction()

# Puts the helper programs (the child-process supervisor, the script helper) beside `target`'s
# executable, where code running in it looks for them.
function(brix_place_helper_programs target)
  add_dependencies(${target} brix-job brix-script)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ln -sf $<TARGET_FILE:brix-job> $<TARGET_FILE_DIR:${target}>/brix-job
    COMMAND ln -sf $<TARGET_FILE:brix-script> $<TARGET_FILE_DIR:${target}>/brix-script
    VERBATIM)
endfunction()

# brix_add_test(NAME name LABELS unit|integration|gui|netns SOURCES ... LIBS ...)
# One test executable, discovered test by test, carrying the given ctest labels. RESOURCE_LOCK names
# something of the machine its tests share (such as the X server's clipboard): ctest runs no two
# tests holding the same lock at once.
function(brix_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT;RESOURCE_LOCK" "LABELS;SOURCES;LIBS;ENVIRONMENT" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  brix_target_defaults(${T_NAME})
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} brix_test_support GTest::gmock GTest::gtest_main)
  brix_place_helper_programs(${T_NAME})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(props LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
  if(T_ENVIRONMENT)
    list(APPEND props ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
  if(T_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
  # A GUI binary also runs whole, once, as one process: ctest's process per test hides whatever a
  # test leaves behind for the next one on the same toolkit loop (a late callback, a timer's task).
  # Its limit covers all its tests in a row on a loaded machine.
  if("gui" IN_LIST T_LABELS)
    add_test(NAME ${T_NAME}.whole COMMAND ${T_NAME})
    set_tests_properties(${T_NAME}.whole PROPERTIES LABELS "${T_LABELS}" TIMEOUT 1800)
    if(T_ENVIRONMENT)
      set_tests_properties(${T_NAME}.whole PROPERTIES ENVIRONMENT "${T_ENVIRONMENT}")
    endif()
    if(T_RESOURCE_LOCK)
      set_tests_properties(${T_NAME}.whole PROPERTIES RESOURCE_LOCK ${T_RESOURCE_LOCK})
    endif()
  endif()
endfunction()

# brix_add_front_end_copy_test(NAME name COPIES <written> <front end's copy> ...)
# The front end keeps copies of what the shell's build writes for it (it is built before the
# shell); the test fails, naming the copy to refresh, when a copy differs from what the build wrote.
function(brix_add_front_end_copy_test)
  cmake_parse_arguments(T "" "NAME" "COPIES" ${ARGN})
  add_test(NAME ${T_NAME}
    COMMAND sh -c "status=0; while [ $# -gt 0 ]; do diff -u \"$1\" \"$2\" || { echo \"The front end's copy is stale: copy $1 over $2.\"; status=1; }; shift 2; done; exit $status"
      sh ${T_COPIES})
  set_tests_properties(${T_NAME} PROPERTIES LABELS unit)
endfunction()

# Adds every direct subfolder of the calling folder that has a CMakeLists.txt, so that each area
# keeps its own list of targets.
macro(brix_add_subdirectories)
  file(GLOB _brix_children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(_brix_child ${_brix_children})
    get_filename_component(_brix_dir ${_brix_child} DIRECTORY)
    add_subdirectory(${_brix_dir})
  endforeach()
endmacro()

# brix_app_library(<folder> [DEPENDS <folder>...])
# The library of one subsystem folder of src/app, brix_app_<folder>, built from the folder's sources.
# DEPENDS names the other subsystem folders whose headers the folder includes. Each must have been
# declared before, so the subsystem libraries cannot form a loop; the include check (ctest
# "include_boundaries") holds every source of the folder to the list.
function(brix_app_library folder)
  cmake_parse_arguments(L "" "" "DEPENDS" ${ARGN})
  set(target brix_app_${folder})
  set(dependencies brix_host brix_platform brix_base)
  foreach(dependency ${L_DEPENDS})
    if(NOT TARGET brix_app_${dependency})
      message(FATAL_ERROR "${target} depends on '${dependency}', which is not declared before it. Declare "
                          "the subsystem libraries in the order of their dependencies, so that they form no loop.")
    endif()
    list(APPEND dependencies brix_app_${dependency})
  endforeach()
  # A subsystem may keep a part of itself in a subfolder (browser_net/pac/); its sources belong to
  # the subsystem's library like the others.
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/app/${folder}/*.cpp)
  if(sources)
    add_library(${target} STATIC ${sources})
    brix_target_defaults(${target})
    target_link_libraries(${target} PUBLIC ${dependencies})
  else()
    # A folder of headers only.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${dependencies})
  endif()
  set_property(GLOBAL APPEND PROPERTY BRIX_APP_FOLDERS ${folder})
  set_property(GLOBAL PROPERTY BRIX_APP_DEPENDS_${folder} "${L_DEPENDS}")
endfunction()

# Writes the declared subsystem libraries and their dependencies to <file>, in the form the include
# check reads: one "set(BRIX_APP_DEPENDS_<folder> ...)" per folder and the list of folders.
function(brix_write_app_dependencies file)
  get_property(folders GLOBAL PROPERTY BRIX_APP_FOLDERS)
  set(text "# Written by the build from src/app/CMakeLists.txt; read by cmake/CheckIncludes.cmake.\n")
  string(APPEND text "set(BRIX_APP_FOLDERS \"${folders}\")\n")
  foreach(folder ${folders})
    get_property(depends GLOBAL PROPERTY BRIX_APP_DEPENDS_${folder})
    string(APPEND text "set(BRIX_APP_DEPENDS_${folder} \"${depends}\")\n")
  endforeach()
  file(CONFIGURE OUTPUT ${file} CONTENT "${text}" @ONLY)
endfunction()

# The targets defined in `directory` and every folder below it that the build added.
function(brix_targets_below directory out)
  get_property(found DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(children DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(child ${children})
    brix_targets_below(${child} below)
    list(APPEND found ${below})
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# brix_require_sources_built(<root> [NOT_CHOSEN <file or folder>...])
# Stops the configuration, naming each file, when a .cpp below <root> is compiled by no target
# defined in the calling folder or below it: a source placed where no library looks for it would
# otherwise be left out without a word. NOT_CHOSEN names what the build leaves out on purpose (the
# back end it did not choose).
function(brix_require_sources_built root)
  cmake_parse_arguments(R "" "" "NOT_CHOSEN" ${ARGN})
  brix_targets_below(${CMAKE_CURRENT_SOURCE_DIR} targets)
  set(built "")
  foreach(target ${targets})
    get_target_property(sources ${target} SOURCES)
    get_target_property(target_dir ${target} SOURCE_DIR)
    if(NOT sources)
      continue()
    endif()
    foreach(source ${sources})
      get_filename_component(absolute ${source} ABSOLUTE BASE_DIR ${target_dir})
      list(APPEND built ${absolute})
    endforeach()
  endforeach()
  file(GLOB_RECURSE present CONFIGURE_DEPENDS ${root}/*.cpp)
  set(missing "")
  foreach(file ${present})
    if(file IN_LIST built)
      continue()
    endif()
    set(chosen_away FALSE)
    foreach(left_out ${R_NOT_CHOSEN})
      string(FIND "${file}" "${left_out}" at)
      if(at EQUAL 0)
        set(chosen_away TRUE)
      endif()
    endforeach()
    if(NOT chosen_away)
      file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${file})
      string(APPEND missing "  ${relative}\n")
    endif()
  endforeach()
  if(missing)
    message(FATAL_ERROR "These sources are compiled by no target: move each into a folder its library compiles, "
                        "or add it to a target.\n${missing}")
  endif()
endfunction()
