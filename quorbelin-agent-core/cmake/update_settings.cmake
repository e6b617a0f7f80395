# Build settings of the Runtime updates that are not secret: the publisher's Ed25519 public key
# and the tag that opens every signed full-package message (both must match the publisher's
# signing side), and the system opener that receives a verified full package. They reach the
# program through a generated header. The update base URL, the URL-signing key and the bundle
# secret are scrambled values (embedded_values.cmake).

# The default key is the public half of the first Ed25519 test vector of RFC 8032, whose secret
# half is published: it is good for development only, and a release build passes its own key
# (and tag) with -D.
set(QB_UPDATE_PUBLIC_KEY "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"
    CACHE STRING "Ed25519 public key of full-update packages, 64 hexadecimal digits")
set(QB_UPDATE_MESSAGE_TAG "quorbelin-full/1" CACHE STRING
    "16-byte ASCII tag that opens every signed full-update message")
include(${CMAKE_CURRENT_LIST_DIR}/system_opener.cmake)
qb_default_system_opener(qb_system_opener_default)
set(QB_SYSTEM_OPENER "${qb_system_opener_default}" CACHE STRING
    "Program that opens links, folders and a verified full-update package (searched on PATH unless absolute)")

include(${CMAKE_CURRENT_LIST_DIR}/update_settings_checks.cmake)
qb_check_update_settings()

configure_file(${CMAKE_CURRENT_LIST_DIR}/update_settings.hpp.in
               ${QB_GENERATED_DIR}/include/update_settings.hpp @ONLY)

# The configure-time checks, run alone on good and bad values.
if(QUORBELIN_BUILD_TESTS)
  set(qb_checks ${CMAKE_CURRENT_LIST_DIR}/update_settings_checks.cmake)
  set(qb_good -DQB_UPDATE_PUBLIC_KEY=${QB_UPDATE_PUBLIC_KEY} -DQB_UPDATE_MESSAGE_TAG=0123456789abcdef
      -DQB_SYSTEM_OPENER=xdg-open -DQB_URL_SIGNING_KEY=0123456789abcdef0123456789abcdef)
  add_test(NAME update_settings_accepts_good_values COMMAND ${CMAKE_COMMAND} ${qb_good} -P ${qb_checks})
  foreach(case "short_signing_key|-DQB_URL_SIGNING_KEY=0123456789abcdef0123456789abcde|QB_URL_SIGNING_KEY must be 32"
               "long_signing_key|-DQB_URL_SIGNING_KEY=0123456789abcdef0123456789abcdef0|QB_URL_SIGNING_KEY must be 32"
               "short_tag|-DQB_UPDATE_MESSAGE_TAG=0123456789abcde|QB_UPDATE_MESSAGE_TAG must be 16"
               "short_public_key|-DQB_UPDATE_PUBLIC_KEY=d75a98|QB_UPDATE_PUBLIC_KEY must be 64"
               "public_key_not_hex|-DQB_UPDATE_PUBLIC_KEY=zz|QB_UPDATE_PUBLIC_KEY must be hexadecimal")
    string(REPLACE "|" ";" parts "${case}")
    list(GET parts 0 name)
    list(GET parts 1 bad)
    list(GET parts 2 expected)
    add_test(NAME update_settings_refuses_${name} COMMAND ${CMAKE_COMMAND} ${qb_good} ${bad} -P ${qb_checks})
    set_tests_properties(update_settings_refuses_${name} PROPERTIES PASS_REGULAR_EXPRESSION "${expected}")
  endforeach()
  # The default opener for an Apple build and for this system, decided without a cross build.
  foreach(case "darwin|Darwin|system opener: /usr/bin/open\n" "linux|Linux|system opener: xdg-open\n")
    string(REPLACE "|" ";" parts "${case}")
    list(GET parts 0 name)
    list(GET parts 1 system)
    list(GET parts 2 expected)
    add_test(NAME system_opener_default_${name}
             COMMAND ${CMAKE_COMMAND} -DCMAKE_SYSTEM_NAME=${system} -P ${CMAKE_CURRENT_LIST_DIR}/system_opener.cmake)
    set_tests_properties(system_opener_default_${name} PROPERTIES PASS_REGULAR_EXPRESSION "${expected}")
  endforeach()
endif()
