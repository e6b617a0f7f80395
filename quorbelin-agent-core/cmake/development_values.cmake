# The development values of the settings that must be secret or the publisher's own in a shipped
# program, and the release switch that refuses them. Development and test builds keep them; a
# release build (QB_RELEASE=ON) must pass its own value of each with -D, and configuring stops
# while any of them is still the development value. A release build also refuses an empty
# bundle secret (patch packages would open with no password) and the automation-enabled test
# variant of the desktop program (QUORBELIN_DESKTOP_AUTOMATION), which lets a WebDriver take
# over the windows.
#
# Kept in a file of its own so that a test can run the check alone:
#   cmake -DQB_RELEASE=ON -DQB_URL_SIGNING_KEY=... -P development_values.cmake
# The project's configure calls qb_check_development_values once every value is set
# (embedded_values.cmake); the release configure tests (tests/release_configure.cmake) run that
# configure for real.

# The public half of the first Ed25519 test vector of RFC 8032 (the default of
# QB_UPDATE_PUBLIC_KEY, update_settings.cmake): its secret half is published, so anyone can sign
# a full package that this key accepts. Refused in any letter case.
set(QB_DEV_UPDATE_PUBLIC_KEY "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a")
set(QB_DEV_URL_SIGNING_KEY "dev-url-signing-key-0123456789ab")
set(QB_DEV_BUNDLE_SECRET "dev-bundle-secret-for-local-builds")

# A normal variable (a script run) or a cache option (a configure); OFF unless asked for.
if(NOT CMAKE_SCRIPT_MODE_FILE)
  option(QB_RELEASE "Release build: refuse the development values of the update key, URL-signing key and bundle secret, an empty bundle secret and the automation variant" OFF)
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
  list(JOIN left ", " names)
  if(NOT QB_RELEASE)
    if(left)
      message(STATUS "Built-in update values: development values for ${names} (not for release; "
                     "a release build sets QB_RELEASE=ON and passes its own)")
    endif()
    return()
  endif()

  # Each refusal names its setting, and all of them come at once, so one configure shows
  # everything a release build still has to change.
  set(refused "")
  if(left)
    string(CONCAT text "QB_RELEASE is ON and these settings still hold their development values: "
                       "${names}. Pass the release value of each with -D.")
    list(APPEND refused "${text}")
  endif()
  if("${QB_BUNDLE_SECRET}" STREQUAL "")
    list(APPEND refused "QB_RELEASE is ON and QB_BUNDLE_SECRET is empty. Pass the release bundle secret with -D.")
  endif()
  if(QUORBELIN_DESKTOP_AUTOMATION)
    string(CONCAT text "QB_RELEASE is ON and QUORBELIN_DESKTOP_AUTOMATION is ON: the automation-enabled test "
                       "variant of the desktop program is never a release build. Configure the release with "
                       "QUORBELIN_DESKTOP_AUTOMATION=OFF.")
    list(APPEND refused "${text}")
  endif()
  if(refused)
    list(JOIN refused "\n" text)
    message(FATAL_ERROR "${text}")
  endif()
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
