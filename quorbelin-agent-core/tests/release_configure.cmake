# A release configure of the whole project, for real, in a scratch build folder: the release
# switch must refuse what it refuses there, not only when its check is run alone.
#
#   cmake -DCASE=<case> -DSOURCE_DIR=<project> -DSCRATCH_DIR=<empty folder to use>
#         -DGENERATOR=<generator> -DMAKE_PROGRAM=<its build tool> -DC_COMPILER=<cc> -DCXX_COMPILER=<c++>
#         -P release_configure.cmake
#
# The scratch configure leaves out the tests and benchmarks, which the release switch does not
# look at, and builds nothing; it still reads every part of the project the release switch
# guards. Each case is the settings given and what the configure must say: a refused case fails
# with one error that holds the sentence naming each refused setting, the accepted case ends with
# the build files written and no word of development values.

set(release_key -DQB_UPDATE_PUBLIC_KEY=3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c)
set(release_url -DQB_URL_SIGNING_KEY=release-url-signing-key-01234567)
set(release_secret -DQB_BUNDLE_SECRET=release-bundle-secret)
set(refused "QB_RELEASE is ON and")
if(CASE STREQUAL "development_values_left")
  # Nothing given: every setting keeps its development value.
  set(settings)
  set(expected "${refused} these settings still hold their development values: QB_UPDATE_PUBLIC_KEY, QB_URL_SIGNING_KEY, QB_BUNDLE_SECRET.")
elseif(CASE STREQUAL "empty_bundle_secret")
  set(settings ${release_key} ${release_url} -DQB_BUNDLE_SECRET=)
  set(expected "${refused} QB_BUNDLE_SECRET is empty.")
elseif(CASE STREQUAL "automation_variant")
  set(settings ${release_key} ${release_url} ${release_secret} -DQUORBELIN_DESKTOP_AUTOMATION=ON)
  set(expected "${refused} QUORBELIN_DESKTOP_AUTOMATION is ON")
elseif(CASE STREQUAL "three_refusals_at_once")
  # The URL-signing key left at its development value, an empty bundle secret and the automation
  # variant: one configure names all three, so a release build learns everything at once.
  set(settings ${release_key} -DQB_BUNDLE_SECRET= -DQUORBELIN_DESKTOP_AUTOMATION=ON)
  set(expected "${refused} these settings still hold their development values: QB_URL_SIGNING_KEY."
               "${refused} QB_BUNDLE_SECRET is empty."
               "${refused} QUORBELIN_DESKTOP_AUTOMATION is ON")
elseif(CASE STREQUAL "release_values")
  set(settings ${release_key} ${release_url} ${release_secret} -DQUORBELIN_DESKTOP_AUTOMATION=OFF
      -DQB_UPDATE_BASE_URL=https://updates.example.org)
  set(expected "")
else()
  message(FATAL_ERROR "unknown case '${CASE}'")
endif()

file(REMOVE_RECURSE "${SCRATCH_DIR}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${SCRATCH_DIR} -G ${GENERATOR} -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}
          -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
          -DQUORBELIN_BUILD_TESTS=OFF -DQUORBELIN_BUILD_BENCH=OFF -DQB_RELEASE=ON ${settings}
  RESULT_VARIABLE result
  OUTPUT_VARIABLE out
  ERROR_VARIABLE out)
# CMake wraps the lines of an error at blanks and puts two after a full stop.
string(REGEX REPLACE "[ \n]+" " " flat "${out}")

if(expected STREQUAL "")
  string(FIND "${flat}" "development values" dev)
  if(NOT result EQUAL 0 OR NOT flat MATCHES "-- Generating done" OR NOT dev EQUAL -1)
    message(FATAL_ERROR "a release configure with the release values was not accepted as it should be "
                        "(exit ${result}):\n${out}")
  endif()
else()
  # One error, and every sentence after its heading: a configure that stopped at its first
  # refusal, or gave each in an error of its own, does not pass.
  string(REGEX MATCHALL "CMake Error" errors "${flat}")
  list(LENGTH errors error_count)
  string(FIND "${flat}" "CMake Error" error_at)
  set(missing "")
  foreach(sentence IN LISTS expected)
    string(FIND "${flat}" "${sentence}" at)
    if(at LESS error_at)
      list(APPEND missing "${sentence}")
    endif()
  endforeach()
  if(result EQUAL 0 OR NOT error_count EQUAL 1 OR missing)
    list(JOIN expected "\" and \"" all)
    message(FATAL_ERROR "expected the release configure to fail with one error saying \"${all}\" "
                        "(exit ${result}, ${error_count} errors):\n${out}")
  endif()
endif()
file(REMOVE_RECURSE "${SCRATCH_DIR}")
message(STATUS "${CASE}: as expected")
