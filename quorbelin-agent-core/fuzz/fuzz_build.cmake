# Building libFuzzer targets with clang-14 beside the main build (which may use another compiler):
# sources are compiled by custom commands with AddressSanitizer, UndefinedBehaviorSanitizer and
# the fuzzer's coverage, and each target is linked the same way. The fuzz targets are part of the
# test command, so a missing clang-14 is a configuration error, never a silent skip. Each fuzz
# folder includes this file (its settings are folder variables).

find_program(QB_FUZZ_CLANGXX NAMES clang++-14)
if(NOT QB_FUZZ_CLANGXX)
  message(FATAL_ERROR "clang++-14 was not found. The fuzz targets of the test command need it; "
                      "tools/install-deps.sh installs clang-14 and libclang-rt-14-dev.")
endif()

set(QB_FUZZ_FLAGS -std=c++20 -g -O1 -fsanitize=address,undefined -fno-sanitize-recover=undefined
    -DASIO_STANDALONE -DASIO_NO_DEPRECATED -DFUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION)
set(QB_FUZZ_RUNNER ${CMAKE_CURRENT_LIST_DIR}/run_fuzz.sh)

# qb_fuzz_objects(<out var> <object folder> FLAGS <flags...> SOURCES <sources...>)
# Compiles each source with the fuzzing flags; the objects' paths go into <out var>. Header
# changes rebuild through the compiler's dependency files.
function(qb_fuzz_objects out_var obj_dir)
  cmake_parse_arguments(F "" "" "FLAGS;SOURCES" ${ARGN})
  set(objects)
  foreach(src ${F_SOURCES})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
    string(REPLACE "/" "_" name ${rel})
    set(obj ${obj_dir}/${name}.o)
    add_custom_command(OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${obj_dir}
      COMMAND ${QB_FUZZ_CLANGXX} ${QB_FUZZ_FLAGS} -fsanitize=fuzzer-no-link ${F_FLAGS}
              -MD -MF ${obj}.d -c ${src} -o ${obj}
      DEPFILE ${obj}.d
      DEPENDS ${src}
      COMMENT "fuzz build: ${rel}" VERBATIM)
    list(APPEND objects ${obj})
  endforeach()
  set(${out_var} ${objects} PARENT_SCOPE)
endfunction()

# qb_fuzzer(<name> MAIN <source> FLAGS <flags...> LINK <objects and archives...>
#           DEPENDS_TARGETS <targets...> CORPUS <seed folder> RUNS <n> MAX_LEN <bytes>)
# Links bin/<name> and registers the test <name>: a short, seeded run through the runner.
function(qb_fuzzer name)
  cmake_parse_arguments(F "" "MAIN;CORPUS;RUNS;MAX_LEN" "FLAGS;LINK;DEPENDS_TARGETS" ${ARGN})
  set(exe ${CMAKE_BINARY_DIR}/bin/${name})
  add_custom_command(OUTPUT ${exe}
    COMMAND ${QB_FUZZ_CLANGXX} ${QB_FUZZ_FLAGS} -fsanitize=fuzzer ${F_FLAGS}
            -MD -MF ${CMAKE_CURRENT_BINARY_DIR}/${name}.d -MT ${exe} ${F_MAIN} ${F_LINK} -lcrypto -o ${exe}
    DEPFILE ${CMAKE_CURRENT_BINARY_DIR}/${name}.d
    DEPENDS ${F_MAIN} ${F_LINK}
    COMMENT "fuzz link: ${name}" VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${exe})
  if(F_DEPENDS_TARGETS)
    add_dependencies(${name} ${F_DEPENDS_TARGETS})
  endif()
  add_test(NAME ${name} COMMAND ${QB_FUZZ_RUNNER} ${exe} ${F_CORPUS} ${F_RUNS} ${F_MAX_LEN})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600 LABELS fuzz)
endfunction()
