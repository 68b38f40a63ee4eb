# quellmark_test(NAME [SERIAL] [SLOW_TESTS pattern...] [SERIAL_TESTS pattern...] SOURCES src...
#                LIBS lib...)
# One GoogleTest executable per library (per top folder inside analytics), registered with CTest. Its
# main (platform/foundation/test_main.cpp) gives each test a fresh home folder. CTest runs every
# test, and the listing of each executable's tests, with XDG_DATA_HOME and TMPDIR pointing at
# empty folders under the build tree (cmake/in_test_folders.sh), and the last test,
# test_folders_empty_after, fails naming anything a test left there or in the temporary folder the
# suite was started with. SERIAL tests run alone,
# with no other test beside them (for tests of how long the real program takes on a loaded disk),
# and so do the tests that match a SERIAL_TESTS pattern (tests that bound the CPU time of work,
# which a machine crowded with other tests' threads would blur), with the slow tests' time limit.
#
# Every test has a time limit, so that a test that hangs fails on its own, under its own name,
# instead of holding its executable until the whole run is stopped: QUELLMARK_TEST_TIMEOUT
# seconds, or QUELLMARK_SLOW_TEST_TIMEOUT for the tests that match a SLOW_TESTS pattern (GoogleTest
# filter patterns such as RoadFaultTest.*: tests that run the real program or fail every step of a
# road in turn). Both are scaled by QUELLMARK_TEST_TIME_SCALE (CMakeLists.txt), which sanitizer
# builds raise.
function(quellmark_test name)
  if(NOT QUELLMARK_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "SERIAL" "" "SOURCES;LIBS;SLOW_TESTS;SERIAL_TESTS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest quellmark_test_main)
  # The test sources themselves compile without optimisation: optimising them took more than half
  # of the build's time, and a test's run time is spent in the libraries it links, which keep the
  # build type's flags.
  target_compile_options(${name} PRIVATE -O0)
  # Every run of the executable, the listing of its tests included, in the test folders.
  set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR
               sh ${PROJECT_SOURCE_DIR}/cmake/in_test_folders.sh ${QUELLMARK_TEST_FOLDERS})
  set(serial)
  if(ARG_SERIAL)
    set(serial RUN_SERIAL TRUE)
  endif()
  quellmark_test_timeout(timeout)
  set(properties
      ENVIRONMENT "XDG_DATA_HOME=${QUELLMARK_TEST_FOLDERS}/data"
      ENVIRONMENT_MODIFICATION "TMPDIR=set:${QUELLMARK_TEST_FOLDERS}/tmp"
      FIXTURES_REQUIRED quellmark_test_folders
      ${serial})
  if(NOT ARG_SLOW_TESTS AND NOT ARG_SERIAL_TESTS)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
                         PROPERTIES ${properties} TIMEOUT ${timeout})
    return()
  endif()
  quellmark_test_timeout(slowTimeout SLOW)
  string(JOIN ":" slow ${ARG_SLOW_TESTS})
  string(JOIN ":" alone ${ARG_SERIAL_TESTS})
  string(JOIN ":" special ${ARG_SLOW_TESTS} ${ARG_SERIAL_TESTS})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_FILTER "-${special}"
                       PROPERTIES ${properties} TIMEOUT ${timeout})
  if(ARG_SLOW_TESTS)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_FILTER "${slow}-${alone}"
                         PROPERTIES ${properties} TIMEOUT ${slowTimeout})
  endif()
  if(ARG_SERIAL_TESTS)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_FILTER "${alone}"
                         PROPERTIES ${properties} RUN_SERIAL TRUE TIMEOUT ${slowTimeout})
  endif()
endfunction()

# quellmark_test_timeout(VAR [SLOW]): the time limit in seconds of one test, plain or slow (see
# quellmark_test), scaled for the build.
function(quellmark_test_timeout var)
  cmake_parse_arguments(ARG "SLOW" "" "" ${ARGN})
  if(ARG_SLOW)
    set(seconds ${QUELLMARK_SLOW_TEST_TIMEOUT})
  else()
    set(seconds ${QUELLMARK_TEST_TIMEOUT})
  endif()
  math(EXPR seconds "${seconds} * ${QUELLMARK_TEST_TIME_SCALE}")
  set(${var} ${seconds} PARENT_SCOPE)
endfunction()

# quellmark_folder_files(SOURCES_VAR TESTS_VAR [ROOM...]): every .cpp of the calling folder and of
# its sub-folders ROOM..., split into the sources and the *_test.cpp files. A new file joins the
# build without an edit of any list.
function(quellmark_folder_files sources_var tests_var)
  set(sources)
  set(tests)
  set(dirs ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(room ${ARGN})
    list(APPEND dirs ${CMAKE_CURRENT_SOURCE_DIR}/${room})
  endforeach()
  foreach(dir ${dirs})
    file(GLOB dir_sources CONFIGURE_DEPENDS ${dir}/*.cpp)
    file(GLOB dir_tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
    list(APPEND sources ${dir_sources})
    list(APPEND tests ${dir_tests})
  endforeach()
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  set(${sources_var} ${sources} PARENT_SCOPE)
  set(${tests_var} ${tests} PARENT_SCOPE)
endfunction()

# quellmark_library(NAME [PUBLIC lib...] [PRIVATE lib...] [TEST_LIBS lib...] [EXCLUDE file...])
# One static library NAME from the calling folder's sources (but the EXCLUDE files) and one test
# executable NAME_test from its tests. Every platform folder, the plugin core, every bridge and the
# runner's library is one of these.
function(quellmark_library name)
  cmake_parse_arguments(ARG "" "" "PUBLIC;PRIVATE;TEST_LIBS;EXCLUDE" ${ARGN})
  quellmark_folder_files(sources tests)
  foreach(f ${ARG_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${f})
  endforeach()
  add_library(${name} STATIC ${sources})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
  if(tests)
    quellmark_test(${name}_test SOURCES ${tests} LIBS ${name} ${ARG_TEST_LIBS})
  endif()
endfunction()

# quellmark_analytics_folder(NAME [ROOMS dir...] [PUBLIC lib...] [SLOW_TESTS pattern...]
#                           [SERIAL_TESTS pattern...])
# The calling analytics folder's sources and those of its rooms (the sub-folders named in ROOMS)
# join the one `analytics` library; their tests make the folder's own executable
# analytics_NAME_test. A folder compiles only its own files and its rooms'.
function(quellmark_analytics_folder name)
  cmake_parse_arguments(ARG "" "" "PUBLIC;ROOMS;SLOW_TESTS;SERIAL_TESTS" ${ARGN})
  quellmark_folder_files(sources tests ${ARG_ROOMS})
  target_sources(analytics PRIVATE ${sources})
  if(ARG_PUBLIC)
    target_link_libraries(analytics PUBLIC ${ARG_PUBLIC})
  endif()
  if(tests)
    quellmark_test(analytics_${name}_test SOURCES ${tests} LIBS analytics
                   SLOW_TESTS ${ARG_SLOW_TESTS} SERIAL_TESTS ${ARG_SERIAL_TESTS})
  endif()
endfunction()

# quellmark_programs_in_own_home()
# Every program of the calling folder (a benchmark, a fuzz target) runs in a temporary home of its
# own (platform/foundation/process_home.cpp). Called once its programs exist.
function(quellmark_programs_in_own_home)
  get_property(programs DIRECTORY PROPERTY BUILDSYSTEM_TARGETS)
  foreach(program ${programs})
    get_target_property(type ${program} TYPE)
    if(NOT type STREQUAL "EXECUTABLE")
      continue()
    endif()
    target_sources(${program} PRIVATE ${PROJECT_SOURCE_DIR}/platform/foundation/process_home.cpp)
    target_link_libraries(${program} PRIVATE platform_foundation)
  endforeach()
endfunction()
