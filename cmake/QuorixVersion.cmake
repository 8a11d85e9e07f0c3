# SPDX-License-Identifier: BSD-2-Clause
# The revision is taken from git at configure time; a source tarball has no git, so QUORIX_GIT_HASH
# or, failing that, seven zeros stand in. Git is asked only about this tree's own repository, so an
# unpacked tarball inside some other checkout does not report that checkout's revision.
set(QUORIX_REVISION "${QUORIX_GIT_HASH}")
if(NOT QUORIX_REVISION AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=7 HEAD
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE QUORIX_REVISION OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_QUIET RESULT_VARIABLE _quorix_git_result)
    if(NOT _quorix_git_result EQUAL 0)
      set(QUORIX_REVISION "")
    endif()
  endif()
endif()
string(TOLOWER "${QUORIX_REVISION}" QUORIX_REVISION)
if(NOT QUORIX_REVISION MATCHES "^[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]")
  set(QUORIX_REVISION "0000000")
endif()
string(SUBSTRING "${QUORIX_REVISION}" 0 7 QUORIX_REVISION)
set(QUORIX_VERSION_SOURCE ${PROJECT_BINARY_DIR}/version/version.cc)
configure_file(${PROJECT_SOURCE_DIR}/cmake/version.cc.in ${QUORIX_VERSION_SOURCE} @ONLY)
