# SPDX-License-Identifier: BSD-2-Clause
# Included for each test/bench target (${_target}): the benchmark helpers, the programs the end-to-end
# tests start, and the bundled media.
target_link_libraries(${_target} PRIVATE lagprobe_files)
add_dependencies(${_target} lagprobe lagecho)
target_compile_definitions(${_target} PRIVATE
  LAGPROBE_BIN="$<TARGET_FILE:lagprobe>"
  LAGECHO_BIN="$<TARGET_FILE:lagecho>"
  BENCH_DATA_DIR="${PROJECT_SOURCE_DIR}/bench/data")
