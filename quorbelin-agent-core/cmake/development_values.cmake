# The development values of the settings that must be secret or the publisher's own in a shipped
# program, and the release switch that refuses them. Development and test builds keep them; a
# release build (QB_RELEASE=ON) must pass its own value of each with -D, and configuring stops
# while any of them is still the development value.
#
# Kept in a file of its own so that a test can run the check alone:
#   cmake -DQB_RELEASE=ON -DQB_URL_SIGNING_KEY=... -P development_values.cmake

# The public half of the first Ed25519 test vector of RFC 8032 (the default of
# QB_UPDATE_PUBLIC_KEY, update_settings.cmake): its secret half is published, so anyone can sign
# a full package that this key accepts. Refused in any letter case.
set(QB_DEV_UPDATE_PUBLIC_KEY "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a")
set(QB_DEV_URL_SIGNING_KEY "dev-url-signing-key-0123456789ab")
set(QB_DEV_BUNDLE_SECRET "dev-bundle-secret-for-local-builds")

# A normal variable (a script run) or a cache option (a configure); OFF unless asked for.
if(NOT CMAKE_SCRIPT_MODE_FILE)
  option(QB_RELEASE "Release build: refuse the development values of the update key, URL-signing key and bundle secret" OFF)
endif()

function(qb_check_development_values)
  set(left "")
  string(TOLOWER "${QB_UPDATE_PUBLIC_KEY}" key)
  if(key STREQUAL QB_DEV_UPDATE_PUBLIC_KEY)
    list(APPEND left QB_UPDATE_PUBLIC_KEY)
  endif()
  if("${QB_URL_SIGNING_KEY}" STREQUAL QB_DEV_URL_SIGNING_KEY)
    list(APPEND left QB_URL_SIGNING_KEY)
  endif()
  if("${QB_BUNDLE_SECRET}" STREQUAL QB_DEV_BUNDLE_SECRET)
    list(APPEND left QB_BUNDLE_SECRET)
  endif()
  if(NOT left)
    return()
  endif()
  list(JOIN left ", " names)
  if(QB_RELEASE)
    message(FATAL_ERROR "QB_RELEASE is ON and these settings still hold their development values: "
                        "${names}. Pass the release value of each with -D.")
  endif()
  message(STATUS "Built-in update values: development values for ${names} (not for release; "
                 "a release build sets QB_RELEASE=ON and passes its own)")
endfunction()

# Run as a script: check the values given with -D; a value not given is its default, as in a
# configure.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  foreach(v UPDATE_PUBLIC_KEY URL_SIGNING_KEY BUNDLE_SECRET)
    if(NOT DEFINED QB_${v})
      set(QB_${v} "${QB_DEV_${v}}")
    endif()
  endforeach()
  qb_check_development_values()
endif()
