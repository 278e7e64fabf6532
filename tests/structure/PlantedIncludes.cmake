# Plants forbidden includes in a small tree, in sources of every extension, and runs the include
# check on it: each must be named by file and line, and the permitted include beside them not.
# Run as a script:
#   cmake -DCHECK=<repository>/cmake/CheckIncludes.cmake -DWORK=<scratch folder> -P PlantedIncludes.cmake

if(NOT CHECK OR NOT WORK)
  message(FATAL_ERROR "usage: cmake -DCHECK=<CheckIncludes.cmake> -DWORK=<scratch folder> -P PlantedIncludes.cmake")
endif()

file(REMOVE_RECURSE ${WORK})
file(WRITE ${WORK}/app_dependencies.cmake "set(BRIX_APP_FOLDERS \"lower;upper\")\nset(BRIX_APP_DEPENDS_lower \"\")\nset(BRIX_APP_DEPENDS_upper \"lower\")\n")
file(WRITE ${WORK}/src/base/text.h "#include <vector>\n")
file(WRITE ${WORK}/src/app/lower/fine.cpp "#include <vector>\n#include \"base/text.h\"\n")
set(planted
  "app/lower/paths.hpp|#include <unistd.h>"
  "app/lower/spawn.cc|#include <spawn.h>"
  "app/lower/socket.cxx|#include <sys/socket.h>"
  "app/lower/glib.ipp|#include <glib.h>"
  "app/lower/deep/upward.hh|#include \"app/upper/anything.h\""
  "app/upper/window.inl|#include <gtk/gtk.h>")
foreach(entry ${planted})
  string(REGEX MATCH "^([^|]+)\\|(.*)$" _ "${entry}")
  file(WRITE ${WORK}/src/${CMAKE_MATCH_1} "// planted\n${CMAKE_MATCH_2}\n")
endforeach()

execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${WORK}/src -DDEPENDENCIES=${WORK}/app_dependencies.cmake -P ${CHECK}
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(result EQUAL 0)
  message(FATAL_ERROR "The planted includes went unnoticed:\n${output}")
endif()
foreach(entry ${planted})
  string(REGEX MATCH "^([^|]+)\\|" _ "${entry}")
  if(NOT output MATCHES "src/${CMAKE_MATCH_1}:2: ")
    message(FATAL_ERROR "The include planted in ${CMAKE_MATCH_1} went unnoticed:\n${output}")
  endif()
endforeach()
if(output MATCHES "fine.cpp")
  message(FATAL_ERROR "A permitted include was refused:\n${output}")
endif()
file(REMOVE_RECURSE ${WORK})
message(STATUS "Every planted include is named, in sources of every extension")
