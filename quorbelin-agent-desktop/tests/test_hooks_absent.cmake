# The normal desktop program holds none of the test hooks: no symbol of theirs (nm -C) and no
# text of theirs (the printable strings of the file, as `strings` finds them), the names of the
# environment variables that turn them on among them. The automation variant is searched the
# same way and must hold every one, so that a renamed hook or a search that finds nothing
# cannot make the check pass.
#
# Usage: cmake -DNM=<nm> -DNORMAL=<program> -DAUTOMATION=<program> -P test_hooks_absent.cmake
foreach(var NM NORMAL AUTOMATION)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "usage: cmake -DNM=<nm> -DNORMAL=<program> -DAUTOMATION=<program> -P ${CMAKE_CURRENT_LIST_FILE}")
  endif()
endforeach()

set(hook_names
    QUORBELIN_TEST_PICKER_ANSWERS
    QUORBELIN_TEST_UPDATE_ENDPOINTS
    PreparedPickerAnswers
    use_test_update_endpoints
    use_prepared_picker_answers)
# Any variable of this family is a test hook, including ones added later.
set(hook_family "QUORBELIN_TEST_")

# Sets <out> to the names of <names> (and, with the family, to the family's prefix) that the
# program holds as a symbol or as a text.
function(hooks_held program out)
  execute_process(COMMAND ${NM} -C ${program}
                  OUTPUT_VARIABLE symbols ERROR_VARIABLE nm_error RESULT_VARIABLE nm_status)
  if(NOT nm_status EQUAL 0)
    message(FATAL_ERROR "${NM} -C ${program} failed: ${nm_error}")
  endif()
  string(REPLACE ";" "|" pattern "${hook_names};${hook_family}")
  file(STRINGS ${program} texts REGEX "${pattern}")
  set(held)
  foreach(name ${hook_names} ${hook_family})
    string(FIND "${symbols}" "${name}" in_symbols)
    string(FIND "${texts}" "${name}" in_texts)
    if(NOT in_symbols EQUAL -1 OR NOT in_texts EQUAL -1)
      list(APPEND held ${name})
    endif()
  endforeach()
  set(${out} ${held} PARENT_SCOPE)
endfunction()

hooks_held(${AUTOMATION} in_automation)
set(missing ${hook_names})
list(REMOVE_ITEM missing ${in_automation})
if(missing)
  string(JOIN ", " missing ${missing})
  message(FATAL_ERROR "the automation variant ${AUTOMATION} does not hold ${missing}: "
                      "the names this check looks for no longer match the test hooks")
endif()

hooks_held(${NORMAL} in_normal)
if(in_normal)
  string(JOIN ", " in_normal ${in_normal})
  message(FATAL_ERROR "the normal program ${NORMAL} holds test hooks: ${in_normal}")
endif()
string(JOIN ", " searched ${hook_names} ${hook_family}*)
message(STATUS "${NORMAL} holds none of ${searched}; the automation variant holds every hook")
