# The one place that decides the default system opener: the program that receives links,
# folders and a verified full-update package. Builds for Apple systems use macOS's
# /usr/bin/open; every other system uses xdg-open, found on PATH (elsewhere /usr/bin/open may be
# a different program: on Debian it is openvt).
#
# Included by update_settings.cmake; run alone (cmake -DCMAKE_SYSTEM_NAME=<name> -P this file)
# it prints the default for that system.
function(qb_default_system_opener out_var)
  if(APPLE OR CMAKE_SYSTEM_NAME STREQUAL "Darwin")
    set(${out_var} "/usr/bin/open" PARENT_SCOPE)
  else()
    set(${out_var} "xdg-open" PARENT_SCOPE)
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  qb_default_system_opener(opener)
  message(STATUS "system opener: ${opener}")
endif()
