# Checks that the window's translation source (-DTS=...) holds the texts of
# each place that shows them: the controller, the window and its .ui file,
# and the outcome table.
#   cmake -DTS=build/translations/velk-update.ts -P check-ts.cmake
file(READ "${TS}" ts)
foreach(expected
    "<name>velk::VelkUpdateController</name>"
    "<source>Searching...</source>"
    "<source>&amp;Close</source>"
    "<source>Erasing Firmware...</source>"
    "<name>velk::VelkUpdateWindow</name>"
    "<source>Firmware image: %1</source>"
    "<name>VelkUpdateWindow</name>"
    "<source>&amp;Connect</source>"
    "<source>Co&amp;py</source>"
    "<name>velk::Outcomes</name>"
    "<source>Found: %1 with driver: %2</source>"
    "<source>There was a problem during connection</source>")
  string(FIND "${ts}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${TS} lacks ${expected}")
  endif()
endforeach()
