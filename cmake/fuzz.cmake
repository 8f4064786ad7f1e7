# The fuzz build: every source instrumented for libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer; each target links only the sources its
# parser needs, so that building them stays cheap.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "KORVANE_FUZZ needs clang: configure with CC=clang-14 CXX=clang++-14")
endif()
# The "function" check is left out: clang 14 cannot assemble it in coroutines.
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
                    -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g -O1)
add_link_options(-fsanitize=address,undefined)

# korvane_fuzz_target(NAME [SOURCES file...] [LIBS lib...]): the program
# fuzz_NAME from NAME.cpp beside the calling CMakeLists.txt, with the library
# sources it fuzzes. Its seed corpus is corpus/NAME there, which
# tools/fuzz.sh starts from (the test build replays it).
function(korvane_fuzz_target name)
  cmake_parse_arguments(arg "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(fuzz_${name} ${name}.cpp ${arg_SOURCES})
  target_link_libraries(fuzz_${name} PRIVATE ${arg_LIBS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  if(NOT IS_DIRECTORY ${corpus})
    message(FATAL_ERROR "fuzz target ${name} has no seed corpus in ${corpus}")
  endif()
  # tools/fuzz.sh finds the targets and their corpora here.
  file(APPEND ${PROJECT_BINARY_DIR}/fuzz-targets.txt "${name} ${CMAKE_CURRENT_BINARY_DIR}/fuzz_${name} ${corpus}\n")
endfunction()
file(REMOVE ${PROJECT_BINARY_DIR}/fuzz-targets.txt)
