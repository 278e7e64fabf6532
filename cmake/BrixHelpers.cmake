# Shared settings for every target of ours.
function(brix_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
endfunction()

# brix_add_test(NAME name LABELS unit|integration|gui|netns SOURCES ... LIBS ...)
# One test executable, discovered test by test, carrying the given ctest labels.
function(brix_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "LABELS;SOURCES;LIBS;ENVIRONMENT" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  brix_target_defaults(${T_NAME})
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} brix_test_support GTest::gmock GTest::gtest_main)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(props LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
  if(T_ENVIRONMENT)
    list(APPEND props ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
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
