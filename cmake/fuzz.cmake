# apm_fuzz_target(<name> SOURCES ... [DEPS ...] [CORPUS dir])
#   A fuzz target: a file defining LLVMFuzzerTestOneInput. With APM_FUZZ
#   (a clang build) it is a libFuzzer program; otherwise it is linked with the
#   replay main of pkg/utiltest and a test labelled "fuzz" feeds it every file
#   of its corpus (default testdata/fuzz/<name>). The programs land in
#   <build>/fuzz; the target "fuzz_targets" builds them all. The Windows
#   build leaves them out: the decoders they feed are the same code, fuzzed
#   and replayed on Linux.
function(apm_fuzz_target name)
  if(WIN32)
    return()
  endif()
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  if(NOT A_CORPUS)
    set(A_CORPUS ${APM_ROOT}/testdata/fuzz/${name})
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${APM_ROOT})
  target_compile_options(${name} PRIVATE ${APM_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  if(APM_FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    target_link_libraries(${name} PRIVATE utilfuzzreplay)
    add_test(NAME ${name} COMMAND ${name} ${A_CORPUS})
    set_tests_properties(${name} PROPERTIES LABELS fuzz)
  endif()
  if(NOT TARGET fuzz_targets)
    add_custom_target(fuzz_targets)
  endif()
  add_dependencies(fuzz_targets ${name})
endfunction()
