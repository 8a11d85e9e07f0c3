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

# pkg-config consumer.
if(PKG_CONFIG)
  list(GET pcs 0 pc)
  get_filename_component(pcdir ${pc} DIRECTORY)
  set(ENV{PKG_CONFIG_PATH} ${pcdir})
  execute_process(COMMAND ${PKG_CONFIG} --cflags --libs quorix OUTPUT_VARIABLE flags RESULT_VARIABLE rc
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config quorix failed")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  get_filename_component(libdir ${sonames} DIRECTORY)
  run(${CXX} ${SOURCE_DIR}/consumer/main.cc -o ${WORK_DIR}/pc-consumer ${flags} -Wl,-rpath,${libdir})
  run(${WORK_DIR}/pc-consumer)
else()
  message(STATUS "pkg-config not found; only the CMake package was checked")
endif()
