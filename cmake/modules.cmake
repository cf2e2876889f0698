# vost_module(<name> SOURCES ... [DEPS ...])
# Declares the static library vost_<name>; sources are relative to the calling folder.
# Headers are included as "<module path>/<file>.hpp" from src/.
function(vost_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(vost_${name} STATIC ${M_SOURCES})
  target_include_directories(vost_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(vost_${name} PUBLIC ${M_DEPS})
endfunction()

# vost_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [INTEGRATION <gtest filter>])
# One GoogleTest executable per module; each test case becomes a CTest test. The label
# "concurrency" marks suites that exercise threads and cancellation: the ThreadSanitizer
# build (-DVOST_TSAN=ON) builds them as vost_concurrency_tests and runs them with ctest -L.
# INTEGRATION names (as a GoogleTest filter) the cases that drive real peers: sshd, nginx,
# simulators in their own processes, killed consoles. They are labelled "integration" and
# run in the plain build only; the sanitizer run takes the unit tests. Give a suite at most
# one label of its own.
function(vost_test name)
  cmake_parse_arguments(T "" "INTEGRATION" "SOURCES;DEPS;LABELS" ${ARGN})
  # The sanitizer run takes the unit tests only, so a suite of integration cases alone is not
  # compiled there; the name stays a (empty) target for the dependencies declared beside it.
  if(VOST_SANITIZE AND T_INTEGRATION STREQUAL "*")
    add_custom_target(test_${name})
    return()
  endif()
  add_executable(test_${name} ${T_SOURCES})
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main Threads::Threads)
  if(T_INTEGRATION)
    # One label only: a list would be read as further property names. ctest -L and -LE take
    # regular expressions, so "integration-concurrency" is left out by -LE integration and
    # still picked by -L concurrency.
    string(JOIN "-" integration_label integration ${T_LABELS})
    gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "${T_INTEGRATION}"
      PROPERTIES TIMEOUT 300 LABELS ${integration_label})
    gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "-${T_INTEGRATION}"
      PROPERTIES TIMEOUT 300 LABELS "${T_LABELS}")
  else()
    gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS "${T_LABELS}")
  endif()
  if("concurrency" IN_LIST T_LABELS)
    if(NOT TARGET vost_concurrency_tests)
      add_custom_target(vost_concurrency_tests)
    endif()
    add_dependencies(vost_concurrency_tests test_${name})
  endif()
endfunction()
