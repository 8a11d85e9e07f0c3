# SPDX-License-Identifier: BSD-2-Clause
function(quorix_set_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(QUORIX_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
