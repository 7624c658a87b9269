# Script mode: fails the build unless FILE contains TEXT.
#   cmake -DFILE=<file> -DTEXT=<text> -P check_contains.cmake
if(NOT EXISTS "${FILE}")
  message(FATAL_ERROR "check_contains: no file ${FILE}")
endif()
file(READ "${FILE}" content)
string(FIND "${content}" "${TEXT}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "check_contains: ${FILE} does not contain ${TEXT}")
endif()
