# Runs the command given after -P SCRIPT and fails unless it exits with
# -DEXPECTED=N.
#   cmake -DEXPECTED=64 -P expect-status.cmake PROGRAM ARGS...
set(command)
set(take OFF)
foreach(i RANGE 1 ${CMAKE_ARGC})
  if(take AND DEFINED CMAKE_ARGV${i})
    list(APPEND command "${CMAKE_ARGV${i}}")
  endif()
  if("${CMAKE_ARGV${i}}" MATCHES "expect-status\\.cmake$")
    set(take ON)
  endif()
endforeach()
execute_process(COMMAND ${command} RESULT_VARIABLE status OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
if(NOT status EQUAL EXPECTED)
  message(FATAL_ERROR "${command}: exit ${status}, not ${EXPECTED}:\n${output}")
endif()
message(STATUS "${command}: exit ${status}: ${output}")
