# The fuzz build: the library and the MCP server's code instrumented for
# libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer, and the fuzz
# targets linked with them. The library is an archive here, so that each
# target takes only the objects its parser reaches, and no list of sources
# of the fuzz build's own can fall behind the library's.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "KORVANE_FUZZ needs clang: configure with CC=clang-14 CXX=clang++-14")
endif()
# The "function" check is left out: clang 14 cannot assemble it in coroutines.
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
                    -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g -O1)
add_link_options(-fsanitize=address,undefined)

# korvane_fuzz_target(NAME [FOLDER]): the program fuzz_NAME from NAME.cpp
# beside the calling CMakeLists.txt, or in FOLDER below it (db/redis), linked
# with KORVANE_FUZZ_LIBS, which the calling directory sets to the code it
# fuzzes. Its seed corpus is corpus/NAME beside the CMakeLists.txt whatever
# the folder, which tools/fuzz.sh starts from (the test build replays it).
function(korvane_fuzz_target name)
  set(folder .)
  if(ARGC GREATER 1)
    set(folder ${ARGV1})
  endif()
  add_executable(fuzz_${name} ${folder}/${name}.cpp)
  target_link_libraries(fuzz_${name} PRIVATE ${KORVANE_FUZZ_LIBS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  if(NOT IS_DIRECTORY ${corpus})
    message(FATAL_ERROR "fuzz target ${name} has no seed corpus in ${corpus}")
  endif()
  # tools/fuzz.sh finds the targets and their corpora here.
  file(APPEND ${PROJECT_BINARY_DIR}/fuzz-targets.txt "${name} ${CMAKE_CURRENT_BINARY_DIR}/fuzz_${name} ${corpus}\n")
endfunction()
file(REMOVE ${PROJECT_BINARY_DIR}/fuzz-targets.txt)
