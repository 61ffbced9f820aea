# A fuzz target: one source with libFuzzer's entry point, and a corpus folder
# beside it. The normal build makes <name>_replay, which runs the target over
# the corpus and seeded mutations of it, as the test <Test>.CorpusReplay
# (label "unit:fuzz"); the sanitizer tier runs it again for a while (a short
# fuzzing run). A Clang build with -DTARVO_LIBFUZZER=ON also makes the
# libFuzzer program <name>_fuzzer, to be run on the same corpus; what it finds
# goes into the corpus, where every test run replays it.
#   tarvo_fuzz_target(name TEST TestName SOURCE file.cpp CORPUS folder LIBS libs...)
option(TARVO_LIBFUZZER "Build the libFuzzer programs (Clang only)" OFF)
set(TARVO_FUZZ_REPLAY_MAIN ${CMAKE_CURRENT_LIST_DIR}/../src/app/fuzz/fuzz_replay_main.cpp)

function(tarvo_fuzz_target name)
  cmake_parse_arguments(F "" "TEST;SOURCE;CORPUS" "LIBS" ${ARGN})
  add_executable(${name}_replay ${F_SOURCE} ${TARVO_FUZZ_REPLAY_MAIN})
  target_link_libraries(${name}_replay PRIVATE ${F_LIBS})
  add_test(NAME ${F_TEST}.CorpusReplay COMMAND ${name}_replay ${F_CORPUS} 500)
  set_tests_properties(${F_TEST}.CorpusReplay PROPERTIES LABELS "unit:fuzz")
  set_property(GLOBAL APPEND PROPERTY TARVO_FUZZ_TARGETS ${name}_replay)
  if(TARVO_LIBFUZZER AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_executable(${name}_fuzzer ${F_SOURCE})
    target_compile_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${name}_fuzzer PRIVATE ${F_LIBS})
  endif()
endfunction()
