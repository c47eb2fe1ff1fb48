# korvi-bcfg from the command line, end to end: new, show, set, broken files,
# bad arguments, and a changed file taken by Korvi on the phone.
#   cmake -DBCFG=korvi-bcfg -DPHONE=korvi-phone -DWORK=dir -P cli_check.cmake
cmake_policy(SET CMP0053 NEW)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

# run(STATUS REGEX [LINES n] ARGS...): korvi-bcfg with ARGS must exit with
# STATUS and print (stdout and stderr together) something matching REGEX.
function(run status regex)
  cmake_parse_arguments(R "" "LINES" "" ${ARGN})
  execute_process(COMMAND ${BCFG} ${R_UNPARSED_ARGUMENTS} RESULT_VARIABLE got OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT got EQUAL status)
    message(FATAL_ERROR "korvi-bcfg ${R_UNPARSED_ARGUMENTS}: exit ${got}, expected ${status}\n${out}${err}")
  endif()
  if(NOT "${out}${err}" MATCHES "${regex}")
    message(FATAL_ERROR "korvi-bcfg ${R_UNPARSED_ARGUMENTS}: output does not match ${regex}:\n${out}${err}")
  endif()
  if(DEFINED R_LINES)
    string(REGEX MATCHALL "\n" nl "${err}")
    list(LENGTH nl n)
    if(NOT n EQUAL R_LINES)
      message(FATAL_ERROR "korvi-bcfg ${R_UNPARSED_ARGUMENTS}: ${n} lines on stderr, expected ${R_LINES}:\n${err}")
    endif()
  endif()
endfunction()

set(f ${WORK}/Korvi.bcfg)
run(0 "the default block, 2772 bytes" new ${f})
run(1 "exists already" LINES 1 new ${f})

# The new file is byte for byte what the image writes when it finds none.
file(WRITE ${WORK}/install.scn "install\nexpect file 4:\\ZBin\\etc\\Korvi.bcfg size 2772\n")
execute_process(COMMAND ${PHONE} --script ${WORK}/install.scn --root ${WORK}/drives RESULT_VARIABLE got OUTPUT_QUIET)
if(NOT got EQUAL 0)
  message(FATAL_ERROR "korvi-phone install: exit ${got}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${f} ${WORK}/drives/4/ZBin/etc/Korvi.bcfg RESULT_VARIABLE differ)
if(differ)
  message(FATAL_ERROR "korvi-bcfg new differs from the file the image writes")
endif()

run(0 "22 items, 2772 bytes" show ${f})
run(0 "Red button mode +0 \"As in FW\"\n +labels: \\*0 \"As in FW\", 1 \"Classic\", 2 \"Hide all tasks\"" show ${f})
run(0 "CSM list file +\"4:\\\\ZBin\\\\etc\\\\CSMlist.txt\"  \\(at most 127 bytes\\)" show ${f})
run(0 "\"Red button mode\" = 2 \"Hide all tasks\"" set ${f} "Red button mode" "Hide all tasks")
run(0 "labels: 0 \"As in FW\", 1 \"Classic\", \\*2 \"Hide all tasks\"" show ${f})
run(0 "\"Red button mode\" = 1 \"Classic\"" set ${f} "Red button mode" 0x1)
run(0 "\"Red button mode\" = 2 \"Hide all tasks\"" set ${f} "Red button mode" 2)
run(0 "\"Bookmark 3 name\" = \"Почта\"" set ${f} "Bookmark 3 name" "Почта")
run(0 "Bookmark 3 name +\"Почта\"" show ${f})
run(1 "\"Red button mode\" takes one of \"As in FW\", \"Classic\" or \"Hide all tasks\", or its number from 0 to 2" LINES 1 set ${f} "Red button mode" Loud)
run(1 "no item \"Colour\"; korvi-bcfg show lists the items" LINES 1 set ${f} Colour red)
run(1 "no item \"red button mode\"; did you mean \"Red button mode\"\\?" LINES 1 set ${f} "red button mode" 1)
run(1 "holds at most 31 bytes" LINES 1 set ${f} "Bookmark 3 name" "0123456789012345678901234567890123")

# Korvi takes the changed file: the red key now hides every task.
file(COPY_FILE ${f} ${WORK}/drives/4/ZBin/etc/Korvi.bcfg)
file(WRITE ${WORK}/red.scn "app A\ninstall\npress RED\nexpect top idle\nexpect stack A idle\n")
execute_process(COMMAND ${PHONE} --script ${WORK}/red.scn --root ${WORK}/drives RESULT_VARIABLE got ERROR_VARIABLE err OUTPUT_QUIET)
if(NOT got EQUAL 0)
  message(FATAL_ERROR "korvi-phone with the changed file: exit ${got}\n${err}")
endif()

# Broken files are refused, not guessed at; nothing is written.
file(WRITE ${WORK}/short.bcfg "too short")
run(1 "short.bcfg: not a valid configuration block: 9 bytes; a configuration block is 2772 bytes" LINES 1 show ${WORK}/short.bcfg)
run(1 "9 bytes" LINES 1 set ${WORK}/short.bcfg "Red button mode" Classic)
file(READ ${WORK}/short.bcfg kept)
if(NOT kept STREQUAL "too short")
  message(FATAL_ERROR "a refused set changed the file")
endif()
run(1 "none.bcfg: no such file \\(korvi-bcfg new .*none.bcfg writes one with the defaults\\)" LINES 1 show ${WORK}/none.bcfg)

# Bad arguments.
run(2 "korvi-bcfg: " LINES 1)
run(2 "korvi-bcfg: " LINES 1 show)
run(2 "korvi-bcfg: " LINES 1 set ${f} "Red button mode")
run(2 "korvi-bcfg: unknown subcommand \"fold\"" LINES 1 fold ${f})
run(0 "show" --help)
