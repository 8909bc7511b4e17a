# Helpers for the GoogleTest programs: one test program per unit group,
# registered with CTest test by test.
if(VEXA_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# vexa_add_test(NAME name [THREADED] SOURCES ... LIBS ...)
# THREADED marks a program whose tests run threads of their own or of the
# library (queues, dispatchers, timers, sockets, the daemon): the
# ThreadSanitizer stage of scripts/test runs exactly the programs listed in
# threaded_tests.txt of the build directory (see vexa_write_threaded_tests).
function(vexa_add_test)
  cmake_parse_arguments(T "THREADED" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT VEXA_BUILD_TESTS)
    return()
  endif()
  if(T_THREADED)
    set_property(GLOBAL APPEND PROPERTY VEXA_THREADED_TESTS ${T_NAME})
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/libqv ${PROJECT_SOURCE_DIR}/tests)
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# Writes the THREADED test programs, one a line, to threaded_tests.txt in
# the build directory; called once every test program is declared.
function(vexa_write_threaded_tests)
  if(NOT VEXA_BUILD_TESTS)
    return()
  endif()
  get_property(threaded GLOBAL PROPERTY VEXA_THREADED_TESTS)
  list(SORT threaded)
  list(JOIN threaded "\n" text)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/threaded_tests.txt CONTENT "${text}\n")
endfunction()
