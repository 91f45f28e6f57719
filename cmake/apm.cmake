# apm_library(<name> SOURCES ... [DEPS ...])
#   A static library of our own code; headers are included from the repository root.
function(apm_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${APM_ROOT})
  target_compile_options(${name} PRIVATE ${APM_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_DEPS} Threads::Threads)
endfunction()

# apm_test(<name> SOURCES ... [DEPS ...] [INTEGRATION])
#   A GoogleTest executable registered with CTest. Tests run with the package
#   directory as working directory and APM_SOURCE_DIR / APM_BINARY_DIR set.
#   INTEGRATION labels the tests "integration" (they run the real programs and
#   are skipped in the sanitizer pass).
function(apm_test name)
  cmake_parse_arguments(A "INTEGRATION" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${APM_ROOT})
  target_compile_options(${name} PRIVATE ${APM_WARNINGS})
  # The paths are relative to the test's working directory (its package
  # folder), so the compiled objects do not depend on where the tree is
  # checked out and the compiler cache serves every clone.
  file(RELATIVE_PATH _src ${CMAKE_CURRENT_SOURCE_DIR} ${APM_ROOT})
  file(RELATIVE_PATH _bin ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  if(_src STREQUAL "")
    set(_src ".")
  endif()
  file(RELATIVE_PATH _data ${CMAKE_CURRENT_SOURCE_DIR} ${APM_TESTDATA_DIR})
  target_compile_definitions(${name} PRIVATE
    APM_SOURCE_DIR="${_src}" APM_BINARY_DIR="${_bin}"
    APM_TESTDATA_DIR="${_data}")
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(A_INTEGRATION)
    gtest_discover_tests(${name} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS integration)
  else()
    gtest_discover_tests(${name} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# apm_program(<name> SOURCES ... [DEPS ...] [OUTPUT_NAME n])
#   A program; all programs land in <build>/bin, the programs' folder of an installation.
function(apm_program name)
  cmake_parse_arguments(A "" "OUTPUT_NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${APM_ROOT})
  target_compile_options(${name} PRIVATE ${APM_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  if(A_OUTPUT_NAME)
    set_target_properties(${name} PROPERTIES OUTPUT_NAME ${A_OUTPUT_NAME})
  endif()
endfunction()

# apm_bench(<name> SOURCES ... [DEPS ...])
function(apm_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${APM_ROOT})
  target_compile_options(${name} PRIVATE ${APM_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# apm_subdirs(): add every direct subdirectory that has a CMakeLists.txt.
macro(apm_subdirs)
  file(GLOB _apm_children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _apm_children)
  foreach(_c ${_apm_children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_c} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_c}/CMakeLists.txt)
      add_subdirectory(${_c})
    endif()
  endforeach()
endmacro()
