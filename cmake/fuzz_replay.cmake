# The fuzz targets in the normal test build: each target's entry point with a
# small driver that runs it once over every file of its seed corpus, under
# the build's own sanitizers. Fuzzing itself needs the clang build
# (cmake/fuzz.cmake, tools/fuzz.sh); replaying the seeds needs neither clang
# nor a second compilation of the library, so the tests link what the test
# build has already compiled.

# The targets read their input through LLVM's FuzzedDataProvider, a header
# of its own beside clang's built-in headers, which gcc must not see. Only
# that header goes on the include path, from a copy in the build tree.
file(GLOB korvane_fuzzed_data_provider /usr/lib/llvm-*/lib/clang/*/include/fuzzer/FuzzedDataProvider.h)
if(NOT korvane_fuzzed_data_provider)
  message(FATAL_ERROR "fuzzer/FuzzedDataProvider.h not found: install libclang-rt-14-dev (tools/setup.sh does)")
endif()
list(GET korvane_fuzzed_data_provider 0 korvane_fuzzed_data_provider)
file(COPY ${korvane_fuzzed_data_provider} DESTINATION ${PROJECT_BINARY_DIR}/fuzz_include/fuzzer)

add_library(korvane_fuzz_replay STATIC ${PROJECT_SOURCE_DIR}/core/fuzz/replay_main.cpp)
target_include_directories(korvane_fuzz_replay PUBLIC ${PROJECT_BINARY_DIR}/fuzz_include)

# korvane_fuzz_target(NAME [FOLDER]) as in the clang build: the target links
# KORVANE_FUZZ_LIBS, set by the calling directory, and the replay driver.
function(korvane_fuzz_target name)
  set(folder .)
  if(ARGC GREATER 1)
    set(folder ${ARGV1})
  endif()
  add_executable(fuzz_${name} ${folder}/${name}.cpp)
  target_link_libraries(fuzz_${name} PRIVATE korvane_fuzz_replay ${KORVANE_FUZZ_LIBS})
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  if(NOT IS_DIRECTORY ${corpus})
    message(FATAL_ERROR "fuzz target ${name} has no seed corpus in ${corpus}")
  endif()
  add_test(NAME fuzz_${name} COMMAND sh -c "exec \"$0\" \"$1\"/*" $<TARGET_FILE:fuzz_${name}> ${corpus})
endfunction()
