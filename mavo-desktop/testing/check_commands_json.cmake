# `cmake -DMAVO=… -DCHECKED_IN=… -DOUT=… -P check_commands_json.cmake`: the program's
# description of its command table must be the one the front end's build checks against.
execute_process(COMMAND ${MAVO} --headless --print-commands
  OUTPUT_FILE ${OUT} ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "Mavo --headless --print-commands ended with ${rc}: ${err}")
endif()
file(READ ${OUT} got)
file(READ ${CHECKED_IN} want)
if(NOT got STREQUAL want)
  execute_process(COMMAND diff -u ${CHECKED_IN} ${OUT})
  message(FATAL_ERROR "${CHECKED_IN} is not the program's command table; "
    "regenerate it with scripts/commands-json (it builds Mavo) and commit it")
endif()
