# Configures a small project with the build's own helpers, twice: a subsystem whose part lies in a
# subfolder has that part in its library, and a source that no target compiles stops the
# configuration with its name. Run as a script:
#   cmake -DHELPERS=<repository>/cmake -DWORK=<scratch folder> -P LibrarySources.cmake

if(NOT HELPERS OR NOT WORK)
  message(FATAL_ERROR "usage: cmake -DHELPERS=<cmake folder> -DWORK=<scratch folder> -P LibrarySources.cmake")
endif()

file(REMOVE_RECURSE ${WORK})
file(WRITE ${WORK}/CMakeLists.txt "cmake_minimum_required(VERSION 3.25)
project(library_sources LANGUAGES CXX)
list(APPEND CMAKE_MODULE_PATH ${HELPERS})
include(BrixHelpers)
brix_app_library(sample)
get_target_property(sources brix_app_sample SOURCES)
file(WRITE \${CMAKE_BINARY_DIR}/sources.txt \"\${sources}\")
brix_require_sources_built(\${CMAKE_CURRENT_SOURCE_DIR}/src)
")
file(WRITE ${WORK}/src/app/sample/sample.cpp "int sample() { return 1; }\n")
file(WRITE ${WORK}/src/app/sample/pac/pac_script.cpp "int pac_script() { return 2; }\n")

execute_process(COMMAND ${CMAKE_COMMAND} -S ${WORK} -B ${WORK}/build -G Ninja
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "A subsystem with a subfolder did not configure:\n${output}")
endif()
file(READ ${WORK}/build/sources.txt sources)
if(NOT sources MATCHES "src/app/sample/pac/pac_script.cpp")
  message(FATAL_ERROR "The subfolder's source is not in the subsystem's library: ${sources}")
endif()

# A source in a folder that no library compiles.
file(WRITE ${WORK}/src/stray/stray.cpp "int stray() { return 3; }\n")
execute_process(COMMAND ${CMAKE_COMMAND} -S ${WORK} -B ${WORK}/build -G Ninja
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(result EQUAL 0)
  message(FATAL_ERROR "A source that no target compiles went unnoticed:\n${output}")
endif()
if(NOT output MATCHES "src/stray/stray.cpp" OR output MATCHES "pac_script.cpp")
  message(FATAL_ERROR "The refusal must name the source left out, and only it:\n${output}")
endif()
file(REMOVE_RECURSE ${WORK})
message(STATUS "Subfolder sources are compiled; a source outside every target is refused by name")
