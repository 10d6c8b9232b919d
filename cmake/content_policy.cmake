# The page's content security policy: one directive per line of src/shell/content_policy.txt, the file the
# page tests serve as well. Each line becomes one entry of the core's directive table.
set(TOLVANE_POLICY_FILE ${CMAKE_SOURCE_DIR}/src/shell/content_policy.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TOLVANE_POLICY_FILE})
file(STRINGS ${TOLVANE_POLICY_FILE} policy_lines)
set(policy_rows "")
foreach(line IN LISTS policy_lines)
  string(STRIP "${line}" line)
  if(line STREQUAL "")
    continue()
  endif()
  if(line MATCHES "[\\\"@$]" OR NOT line MATCHES "^([a-z-]+) (.+)$")
    message(FATAL_ERROR "content_policy.txt: not a directive line: ${line}")
  endif()
  string(APPEND policy_rows "    {\"${CMAKE_MATCH_1}\", \"${CMAKE_MATCH_2}\"},\n")
endforeach()
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/shell/content_policy_directives.inc
  CONTENT "// Generated from src/shell/content_policy.txt.\n${policy_rows}")
target_include_directories(tolvane_core PRIVATE ${CMAKE_BINARY_DIR}/generated)
