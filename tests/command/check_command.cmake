# Runs PROGRAM (through EMULATOR when set) with the arguments ARG_0 ..
# ARG_<ARG_COUNT-1> and checks: exit status 1, nothing on standard output, and
# standard error equal to EXPECT byte for byte (or matching the regex MATCH).

# Every word is written as a bracket argument: an empty one stays an argument
# of its own, which a list expansion would drop.
function(bracket out word)
  set(${out} "${${out}} [==[${word}]==]" PARENT_SCOPE)
endfunction()

set(words "")
foreach(word IN LISTS EMULATOR)
  bracket(words "${word}")
endforeach()
bracket(words "${PROGRAM}")
if(ARG_COUNT GREATER 0)
  math(EXPR last "${ARG_COUNT} - 1")
  foreach(index RANGE ${last})
    bracket(words "${ARG_${index}}")
  endforeach()
endif()

cmake_language(EVAL CODE "
  execute_process(COMMAND ${words}
                  RESULT_VARIABLE status
                  OUTPUT_VARIABLE out
                  ERROR_VARIABLE err
                  TIMEOUT 60)")

set(failed FALSE)
if(NOT status STREQUAL "1")
  message(SEND_ERROR "exit status: expected 1, got '${status}'")
  set(failed TRUE)
endif()
if(NOT out STREQUAL "")
  message(SEND_ERROR "standard output: expected nothing, got [${out}]")
  set(failed TRUE)
endif()
if(DEFINED EXPECT)
  if(NOT err STREQUAL EXPECT)
    message(SEND_ERROR "standard error:\nexpected [${EXPECT}]\ngot      [${err}]")
    set(failed TRUE)
  endif()
elseif(NOT err MATCHES "${MATCH}")
  message(SEND_ERROR "standard error: [${err}] does not match [${MATCH}]")
  set(failed TRUE)
endif()
if(failed)
  message(FATAL_ERROR "command check failed:${words}")
endif()
