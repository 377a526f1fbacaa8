# Installs the build (-DBUILD=...) under a fresh prefix (-DPREFIX=...) and
# checks that the programs, their manual pages and the bash completion of
# velk-update-cli are where a system looks for them.
#   cmake -DBUILD=build -DPREFIX=/tmp/prefix -P check-install.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD}" --prefix "${PREFIX}"
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${status}):\n${output}")
endif()
foreach(program velk-update-cli velk-update velk-sim)
  if(NOT EXISTS "${PREFIX}/bin/${program}")
    message(FATAL_ERROR "${PREFIX}/bin/${program} was not installed")
  endif()
  set(page "${PREFIX}/share/man/man1/${program}.1")
  if(NOT EXISTS "${page}")
    message(FATAL_ERROR "${page} was not installed")
  endif()
  file(READ "${page}" text)
  string(REPLACE "\\-" "-" text "${text}")  # roff's literal dashes
  if(NOT text MATCHES "^\\.TH " OR NOT text MATCHES "\n\\.SH SYNOPSIS\n\\.B ${program}\n")
    message(FATAL_ERROR "${page} is not the manual page of ${program}:\n${text}")
  endif()
endforeach()
file(READ "${PREFIX}/share/man/man1/velk-update-cli.1" text)
foreach(section "EXIT STATUS" "EXAMPLES")
  if(NOT text MATCHES "\n\\.SH ${section}\n")
    message(FATAL_ERROR "the manual page of velk-update-cli has no ${section} section")
  endif()
endforeach()
set(completion "${PREFIX}/share/bash-completion/completions/velk-update-cli")
execute_process(COMMAND bash -c "source \"$1\" && complete -p velk-update-cli" bash "${completion}"
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0 OR NOT output MATCHES "complete -F _velk_update_cli velk-update-cli")
  message(FATAL_ERROR "${completion} does not complete velk-update-cli (${status}):\n${output}")
endif()
file(REMOVE_RECURSE "${PREFIX}")
