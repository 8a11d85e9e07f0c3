# SPDX-License-Identifier: BSD-2-Clause
# Script mode: install, then configure and build consumers of the installed package.
set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGN}\n${out}\n${err}")
  endif()
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(f include/quorix/quorix.hh include/quorix/context.hh include/quorix/session.hh
          include/quorix/media_stream.hh include/quorix/rtcp.hh include/quorix/wrapper_c.h)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "missing ${f}")
  endif()
endforeach()
file(GLOB libdirs ${prefix}/lib*)
file(GLOB_RECURSE sonames ${prefix}/lib*/libquorix.so.${SOVERSION})
if(NOT sonames)
  message(FATAL_ERROR "libquorix.so.${SOVERSION} not installed")
endif()
file(GLOB_RECURSE configs ${prefix}/*/quorixConfig.cmake)
file(GLOB_RECURSE pcs ${prefix}/*/quorix.pc)
if(NOT configs OR NOT pcs)
  message(FATAL_ERROR "package files missing: '${configs}' '${pcs}'")
endif()

# CMake consumer.
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/consumer -B ${WORK_DIR}/cmake-build -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_CXX_COMPILER=${CXX})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
run(${WORK_DIR}/cmake-build/consumer)

# Installed programs find the installed library through their RPATH: no loader error (127), only
# lagprobe's usage line and status 1.
if(EXISTS ${prefix}/bin/lagprobe)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${prefix}/bin/lagprobe
                  RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
  if(NOT rc EQUAL 1 OR NOT err MATCHES "usage:")
    message(FATAL_ERROR "installed lagprobe does not start (status ${rc}): ${err}")
  endif()
endif()

# pkg-config consumers: C++ and C. No -std= reaches them (a C compiler would warn about -std=c++17).
function(check_pkg_config pc_dir static_flag out_var)
  set(ENV{PKG_CONFIG_PATH} ${pc_dir})
  execute_process(COMMAND ${PKG_CONFIG} ${static_flag} --cflags --libs quorix OUTPUT_VARIABLE flags
                  RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config quorix failed")
  endif()
  if(flags MATCHES "-std=")
    message(FATAL_ERROR "quorix.pc passes a language standard to consumers: ${flags}")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(${out_var} ${flags} PARENT_SCOPE)
endfunction()

if(PKG_CONFIG)
  list(GET pcs 0 pc)
  get_filename_component(pcdir ${pc} DIRECTORY)
  check_pkg_config(${pcdir} "" flags)
  get_filename_component(libdir ${sonames} DIRECTORY)
  run(${CXX} -std=c++17 ${SOURCE_DIR}/consumer/main.cc -o ${WORK_DIR}/pc-consumer ${flags} -Wl,-rpath,${libdir})
  run(${WORK_DIR}/pc-consumer)
  run(${CC} -std=c99 -Wall -Wextra -Werror ${SOURCE_DIR}/consumer/main.c -o ${WORK_DIR}/pc-c-consumer ${flags}
      -Wl,-rpath,${libdir})
  run(${WORK_DIR}/pc-c-consumer)
else()
  message(STATUS "pkg-config not found; only the CMake package was checked")
endif()

# A static library (BUILD_SHARED_LIBS=OFF) of the same tree, installed and used from CMake and, for C,
# from pkg-config --static.
set(static_prefix ${WORK_DIR}/static-prefix)
run(${CMAKE_COMMAND} -S ${PROJECT_DIR} -B ${WORK_DIR}/static-build -DBUILD_SHARED_LIBS=OFF
    -DQUORIX_CRYPTO=${CRYPTO} -DQUORIX_BUILD_TESTS=OFF -DQUORIX_BUILD_BENCH=OFF -DQUORIX_BUILD_EXAMPLES=OFF
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_C_COMPILER=${CC})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/static-build -j 4)
run(${CMAKE_COMMAND} --install ${WORK_DIR}/static-build --prefix ${static_prefix})
file(GLOB_RECURSE static_libs ${static_prefix}/lib*/libquorix.a)
file(GLOB_RECURSE shared_libs ${static_prefix}/lib*/libquorix.so*)
if(NOT static_libs OR shared_libs)
  message(FATAL_ERROR "static build installed '${static_libs}' and '${shared_libs}'")
endif()
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/consumer -B ${WORK_DIR}/static-cmake-build -DCMAKE_PREFIX_PATH=${static_prefix}
    -DCMAKE_CXX_COMPILER=${CXX})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/static-cmake-build)
run(${WORK_DIR}/static-cmake-build/consumer)
if(PKG_CONFIG)
  file(GLOB_RECURSE static_pcs ${static_prefix}/*/quorix.pc)
  get_filename_component(pcdir ${static_pcs} DIRECTORY)
  check_pkg_config(${pcdir} --static flags)
  run(${CC} -std=c99 -Wall -Wextra -Werror ${SOURCE_DIR}/consumer/main.c -o ${WORK_DIR}/static-c-consumer ${flags})
  run(${WORK_DIR}/static-c-consumer)
endif()
