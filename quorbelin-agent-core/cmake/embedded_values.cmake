# Values the agent carries built in: the tags it shares with the Runtime (plain, they are not
# secret) and three values it keeps scrambled (the update base URL, the URL-signing key and the
# bundle secret). Each is a cache variable; the defaults serve development and the tests, and a
# release build passes its own with -D (QB_RELEASE=ON refuses the development ones, see
# development_values.cmake). The scrambled values reach the program only through a
# source file generated in the build folder by tools/scramble-values, so neither the sources nor
# the generated file hold them in the clear.

include(${CMAKE_CURRENT_LIST_DIR}/development_values.cmake)

set(QB_BINDING_TAG "quorbelin-agent-binding-sig/v1." CACHE STRING
    "31-byte ASCII tag of the binding file signature (shared with the Runtime)")
set(QB_BUNDLE_KEY_TAG "quorbelin-runtime-bundle-key/v1" CACHE STRING
    "31-byte ASCII tag of the bundle key derivation (shared with the Runtime)")
set(QB_DESKTOP_SESSION_TAG "quorbelin-desktop/sess1" CACHE STRING
    "23-byte ASCII tag of the desktop-session link signature (shared with the Runtime)")
set(QB_UPDATE_BASE_URL "https://updates.quorbelin.app" CACHE STRING
    "Update server base URL (stored scrambled)")
set(QB_URL_SIGNING_KEY "${QB_DEV_URL_SIGNING_KEY}" CACHE STRING
    "32-character key that signs update download URLs (stored scrambled)")
set(QB_BUNDLE_SECRET "${QB_DEV_BUNDLE_SECRET}" CACHE STRING
    "Secret from which the bundle key is derived; password of patch packages (stored scrambled)")
set(QB_SCRAMBLE_STEP 37 CACHE STRING "Unscrambling step multiplier (1-255)")
set(QB_SCRAMBLE_SEED_MODULUS 13 CACHE STRING "Unscrambling seed modulus (1-255)")
set(QB_SCRAMBLE_INDEX_CYCLE 7 CACHE STRING "Unscrambling index cycle (1-255)")
mark_as_advanced(QB_URL_SIGNING_KEY QB_BUNDLE_SECRET QB_SCRAMBLE_STEP QB_SCRAMBLE_SEED_MODULUS
                 QB_SCRAMBLE_INDEX_CYCLE)

function(qb_require_length var length)
  string(LENGTH "${${var}}" actual)
  if(NOT actual EQUAL ${length})
    message(FATAL_ERROR "${var} must be ${length} bytes long, it is ${actual}")
  endif()
  if(NOT "${${var}}" MATCHES "^[ -~]*$" OR "${${var}}" MATCHES "[\"\\]")
    message(FATAL_ERROR "${var} must be printable ASCII without quotation marks or backslashes")
  endif()
endfunction()
qb_require_length(QB_BINDING_TAG 31)
qb_require_length(QB_BUNDLE_KEY_TAG 31)
qb_require_length(QB_DESKTOP_SESSION_TAG 23)
foreach(c QB_SCRAMBLE_STEP QB_SCRAMBLE_SEED_MODULUS QB_SCRAMBLE_INDEX_CYCLE)
  if(NOT "${${c}}" MATCHES "^[0-9]+$" OR ${c} LESS 1 OR ${c} GREATER 255)
    message(FATAL_ERROR "${c} must be a whole number from 1 to 255")
  endif()
endforeach()

# The shared tags, as a header any target may use (the fake Runtime and the desktop program).
set(QB_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated/quorbelin)
configure_file(${CMAKE_CURRENT_LIST_DIR}/shared_tags.hpp.in ${QB_GENERATED_DIR}/include/shared_tags.hpp
               @ONLY)
add_library(quorbelin-shared-tags INTERFACE)
target_include_directories(quorbelin-shared-tags INTERFACE ${QB_GENERATED_DIR}/include)
target_link_libraries(quorbelin-agent-core PUBLIC quorbelin-shared-tags)

# The scrambled values. The input list is hex-encoded so that any text survives; it lives in
# the build folder only, beside the cache that holds the same values.
set(qb_values_input ${QB_GENERATED_DIR}/embedded_values.in)
set(qb_values_text "")
foreach(pair "update_base_url;QB_UPDATE_BASE_URL" "url_signing_key;QB_URL_SIGNING_KEY"
             "bundle_secret;QB_BUNDLE_SECRET")
  list(GET pair 0 name)
  list(GET pair 1 var)
  string(HEX "${${var}}" hex)
  string(APPEND qb_values_text "${name} ${hex}\n")
endforeach()
file(CONFIGURE OUTPUT ${qb_values_input} CONTENT "${qb_values_text}")

set(qb_values_source ${QB_GENERATED_DIR}/embedded_values.cpp)
add_custom_command(
  OUTPUT ${qb_values_source}
  COMMAND scramble-values ${qb_values_input} ${qb_values_source}
          ${QB_SCRAMBLE_STEP} ${QB_SCRAMBLE_SEED_MODULUS} ${QB_SCRAMBLE_INDEX_CYCLE}
  DEPENDS scramble-values ${qb_values_input}
  COMMENT "Scrambling the built-in values"
  VERBATIM)
target_sources(quorbelin-agent-core PRIVATE ${qb_values_source})

# The release switch looks at the values once all of them are set (the public key comes from
# update_settings.cmake, read after this file).
cmake_language(DEFER CALL qb_check_development_values)

# The release switch run alone: every development value left is named and refused; with all
# three given the check passes without a word, and without the switch the development values
# pass with one line saying so.
if(QUORBELIN_BUILD_TESTS)
  set(qb_dev_check ${CMAKE_CURRENT_LIST_DIR}/development_values.cmake)
  set(qb_key -DQB_UPDATE_PUBLIC_KEY=3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c)
  set(qb_url -DQB_URL_SIGNING_KEY=release-url-signing-key-01234567)
  set(qb_secret -DQB_BUNDLE_SECRET=release-bundle-secret)
  string(TOUPPER "${QB_DEV_UPDATE_PUBLIC_KEY}" qb_upper)
  set(qb_dev_url -DQB_URL_SIGNING_KEY=${QB_DEV_URL_SIGNING_KEY})
  set(qb_dev_secret -DQB_BUNDLE_SECRET=${QB_DEV_BUNDLE_SECRET})
  set(qb_dev_key -DQB_UPDATE_PUBLIC_KEY=${QB_DEV_UPDATE_PUBLIC_KEY})
  function(qb_release_values_test name expected)
    add_test(NAME release_values_${name} COMMAND ${CMAKE_COMMAND} ${ARGN} -P ${qb_dev_check})
    if(expected STREQUAL "")
      # Passing means a clean exit without a word.
      set_tests_properties(release_values_${name} PROPERTIES FAIL_REGULAR_EXPRESSION ".")
    else()
      # CMake wraps the lines of an error at blanks.
      string(REPLACE " " "[ \n]+" expected "${expected}")
      set_tests_properties(release_values_${name} PROPERTIES PASS_REGULAR_EXPRESSION "${expected}")
    endif()
  endfunction()
  set(qb_refused "QB_RELEASE is ON and these settings still hold their development values:")
  qb_release_values_test(all_left "${qb_refused} QB_UPDATE_PUBLIC_KEY, QB_URL_SIGNING_KEY, QB_BUNDLE_SECRET\\."
    -DQB_RELEASE=ON ${qb_dev_key} ${qb_dev_url} ${qb_dev_secret})
  qb_release_values_test(public_key_left "${qb_refused} QB_UPDATE_PUBLIC_KEY\\."
    -DQB_RELEASE=ON ${qb_dev_key} ${qb_url} ${qb_secret})
  qb_release_values_test(public_key_in_capitals_left "${qb_refused} QB_UPDATE_PUBLIC_KEY\\."
    -DQB_RELEASE=ON -DQB_UPDATE_PUBLIC_KEY=${qb_upper} ${qb_url} ${qb_secret})
  qb_release_values_test(signing_key_left "${qb_refused} QB_URL_SIGNING_KEY\\."
    -DQB_RELEASE=ON ${qb_key} ${qb_dev_url} ${qb_secret})
  qb_release_values_test(bundle_secret_left "${qb_refused} QB_BUNDLE_SECRET\\."
    -DQB_RELEASE=ON ${qb_key} ${qb_url} ${qb_dev_secret})
  qb_release_values_test(all_given "" -DQB_RELEASE=ON ${qb_key} ${qb_url} ${qb_secret})
  qb_release_values_test(development_build
    "-- Built-in update values: development values for QB_UPDATE_PUBLIC_KEY, QB_URL_SIGNING_KEY, QB_BUNDLE_SECRET \\(not for release"
    ${qb_dev_key} ${qb_dev_url} ${qb_dev_secret})

  # The release switch in a real configure of this project, in a scratch folder each: the
  # development values, an empty bundle secret and the automation variant are refused by name,
  # alone and all in one error, and release values are accepted (tests/release_configure.cmake
  # holds the cases).
  foreach(case development_values_left empty_bundle_secret automation_variant three_refusals_at_once
               release_values)
    add_test(NAME release_configure_${case}
             COMMAND ${CMAKE_COMMAND} -DCASE=${case} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
                     -DSCRATCH_DIR=${CMAKE_CURRENT_BINARY_DIR}/release-configure/${case}
                     "-DGENERATOR=${CMAKE_GENERATOR}" -DMAKE_PROGRAM=${CMAKE_MAKE_PROGRAM}
                     -DC_COMPILER=${CMAKE_C_COMPILER} -DCXX_COMPILER=${CMAKE_CXX_COMPILER}
                     -P ${CMAKE_CURRENT_LIST_DIR}/../tests/release_configure.cmake)
    set_tests_properties(release_configure_${case} PROPERTIES TIMEOUT 300)
  endforeach()
endif()

# The binding test checks the unscrambled values against the settings it was built with.
function(qb_embedded_values_for_tests)
  if(TARGET core_binding_test)
    string(HEX "${QB_BUNDLE_SECRET}" s)
    string(HEX "${QB_UPDATE_BASE_URL}" u)
    string(HEX "${QB_URL_SIGNING_KEY}" k)
    target_compile_definitions(core_binding_test PRIVATE QB_TEST_BUNDLE_SECRET_HEX="${s}"
      QB_TEST_UPDATE_BASE_URL_HEX="${u}" QB_TEST_URL_SIGNING_KEY_HEX="${k}")
  endif()
endfunction()
cmake_language(DEFER CALL qb_embedded_values_for_tests)
