# The ARM image's sizes, split into code, read-only data, the fixed buffers
# (csm_text, the configuration block), the rest of the data and the tables
# the linker keeps for the loader; fails when the code (.text) grows past
# CODE_BOUND or a fixed buffer is not the size it must be.
#
#   cmake -DELF=korvi.elf -DSIZE_TOOL=arm-none-eabi-size -DNM_TOOL=arm-none-eabi-nm
#         -DCODE_BOUND=<bytes> -P image_size.cmake

foreach(v ELF SIZE_TOOL NM_TOOL CODE_BOUND)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "image_size.cmake needs -D${v}=...")
  endif()
endforeach()

execute_process(COMMAND ${SIZE_TOOL} -A ${ELF} OUTPUT_VARIABLE sections RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${SIZE_TOOL} -A ${ELF} failed (${rc})")
endif()
execute_process(COMMAND ${NM_TOOL} -S --defined-only ${ELF} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM_TOOL} -S ${ELF} failed (${rc})")
endif()

# Section sizes by name (SIZE_.text, SIZE_.data, ...), 0 for a missing one.
set(names .text .rodata .data.rel.ro .dynamic .got .data .dynsym .dynstr .hash .gnu.hash .rel.dyn .bss)
foreach(n ${names})
  set(SIZE_${n} 0)
endforeach()
string(REPLACE "\n" ";" lines "${sections}")
foreach(line ${lines})
  if(line MATCHES "^(\\.[A-Za-z0-9_.]+) +([0-9]+) +([0-9]+)")
    set(SIZE_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
  endif()
endforeach()
if(SIZE_.text EQUAL 0)
  message(FATAL_ERROR "no .text section in ${ELF}:\n${sections}")
endif()

# Symbol size in bytes (nm -S prints it in hexadecimal).
function(symbol_size name out)
  if(NOT symbols MATCHES "(^|\n)[0-9a-f]+ ([0-9a-f]+) [A-Za-z] ${name}(\n|$)")
    message(FATAL_ERROR "${ELF} has no symbol ${name}")
  endif()
  math(EXPR bytes "0x${CMAKE_MATCH_2}")
  set(${out} ${bytes} PARENT_SCOPE)
endfunction()
symbol_size(csm_text csm_text)
symbol_size(config_block config_block)

math(EXPR rodata "${SIZE_.rodata} + ${SIZE_.data.rel.ro}")
math(EXPR data_rest "${SIZE_.data} - ${config_block}")
math(EXPR bss_rest "${SIZE_.bss} - ${csm_text}")
math(EXPR tables "${SIZE_.dynamic} + ${SIZE_.got} + ${SIZE_.dynsym} + ${SIZE_.dynstr} + ${SIZE_.hash} + ${SIZE_.gnu.hash} + ${SIZE_.rel.dyn}")
math(EXPR text_berkeley "${SIZE_.text} + ${SIZE_.rodata} + ${SIZE_.dynsym} + ${SIZE_.dynstr} + ${SIZE_.hash} + ${SIZE_.gnu.hash} + ${SIZE_.rel.dyn}")
math(EXPR data_berkeley "${SIZE_.data.rel.ro} + ${SIZE_.dynamic} + ${SIZE_.got} + ${SIZE_.data}")
math(EXPR block "${SIZE_.text} + ${rodata} + ${tables} + ${SIZE_.data} + ${SIZE_.bss}")

message(STATUS "ARM image ${ELF}")
message(STATUS "  code (.text)                        ${SIZE_.text}  (bound ${CODE_BOUND})")
message(STATUS "  read-only data (.rodata, .data.rel.ro) ${rodata}")
message(STATUS "  configuration block (config_block)  ${config_block}")
message(STATUS "  other initialised data              ${data_rest}")
message(STATUS "  csm_text                            ${csm_text}")
message(STATUS "  other zeroed data                   ${bss_rest}")
message(STATUS "  loader tables (.dynamic .got .dynsym .dynstr .hash .rel.dyn) ${tables}")
message(STATUS "  berkeley: text ${text_berkeley}  data ${data_berkeley}  bss ${SIZE_.bss}; sections sum ${block}")

set(failed "")
if(SIZE_.text GREATER CODE_BOUND)
  string(APPEND failed "the code is ${SIZE_.text} bytes, more than the bound of ${CODE_BOUND}; "
    "make it smaller, or raise KORVI_IMAGE_CODE_BOUND in bench/CMakeLists.txt with the new figure in docs/performance.md\n")
endif()
if(NOT csm_text EQUAL 32768)
  string(APPEND failed "csm_text is ${csm_text} bytes, not 32768\n")
endif()
if(NOT config_block EQUAL 2772)
  string(APPEND failed "config_block is ${config_block} bytes, not 2772\n")
endif()
if(failed)
  message(FATAL_ERROR "${failed}")
endif()
