# What every test program sees: where the programs and the checkout are, and private folders for
# the key container and the registry store, so no test touches the user's own (tests that need their
# own store or keys set these themselves). The test programs run under "cmake -E env", which carries
# the whole list; a CTest ENVIRONMENT property would lose all but the first through test discovery.
# Windows test programs run under Wine in the build's own prefix (cmake/wine_session.sh makes it),
# and see the folders as Wine's Z: drive names them.
function(orrery_test_environment target)
  set(bin ${CMAKE_BINARY_DIR}/bin)
  set(source ${CMAKE_SOURCE_DIR})
  set(home ${CMAKE_BINARY_DIR}/test-home)
  set(wine "")
  if(WIN32)
    foreach(path bin source home)
      string(REPLACE "/" "\\" ${path} "Z:${${path}}")
    endforeach()
    # The registry's stand-in hives for the program (platform/registry.h), below the user's key.
    set(wine ORRERY_REGISTRY_KEY=OrreryTests\\${target} WINEPREFIX=${ORRERY_WINE_PREFIX} WINEDEBUG=-all ${ORRERY_WINE})
  endif()
  set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env
    ORRERY_BIN=${bin}
    ORRERY_SOURCE=${source}
    ORRERY_KEY_DIR=${home}/keys
    ORRERY_REGISTRY_DIR=${home}/registry
    ${wine})
endfunction()

# orrery_add_tests(TARGET [PROPERTIES ...]): registers a GoogleTest program with CTest, in the test
# environment above. On Linux each test is one CTest test; under Wine, where every start of a
# program costs over half a second, the whole program is one CTest test, run in the Wine session.
function(orrery_add_tests target)
  cmake_parse_arguments(ARG "" "" "PROPERTIES" ${ARGN})
  orrery_test_environment(${target})
  if(WIN32)
    add_test(NAME ${target} COMMAND ${target} --gtest_brief=1)
    set_tests_properties(${target} PROPERTIES FIXTURES_REQUIRED wine_session ${ARG_PROPERTIES})
  else()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES ${ARG_PROPERTIES})
  endif()
endfunction()

# The Wine session of a Windows build's test run: a private prefix in the build folder, made by the
# first run, and one wineserver kept alive across the test programs. The session's end stops it, so
# no wineserver outlives the run holding the test's output open (and it stops on its own after a
# minute without programs should the run be cut short).
if(WIN32 AND CMAKE_CROSSCOMPILING)
  find_program(ORRERY_WINE wine REQUIRED)
  set(ORRERY_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
  add_test(NAME wine_session_start COMMAND ${CMAKE_SOURCE_DIR}/cmake/wine_session.sh start ${ORRERY_WINE_PREFIX})
  add_test(NAME wine_session_stop COMMAND ${CMAKE_SOURCE_DIR}/cmake/wine_session.sh stop ${ORRERY_WINE_PREFIX})
  set_tests_properties(wine_session_start PROPERTIES FIXTURES_SETUP wine_session TIMEOUT 120)
  set_tests_properties(wine_session_stop PROPERTIES FIXTURES_CLEANUP wine_session)
endif()

# orrery_module(NAME DEPS ...): one static library from the folder's *.cc files, minus unit tests
# (*_test.cc) and program entry points (*_main.cc); and, when the folder has unit tests, one test
# program from its *_test.cc files. LINUX_TESTS names test files that only the Linux build has (they
# run the reference server in the test process, need a pseudo-terminal, or watch standard error as
# the debugger channel), with LINUX_TEST_DEPS the libraries they need besides TEST_DEPS.
# KEY_CONTAINER marks a folder whose tests open the transfer cipher's key container: on Windows that
# is the Wine prefix's one container, which one of them deletes to start as a first run, so these
# test programs run one at a time there (on Linux each test has its key folder).
function(orrery_module name)
  cmake_parse_arguments(ARG "KEY_CONTAINER" "" "DEPS;TEST_DEPS;LINUX_TESTS;LINUX_TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER sources EXCLUDE REGEX "(_test|_main)\\.cc$")
  if(sources)
    add_library(${name} STATIC ${sources})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  if(WIN32)
    foreach(linux_only ${ARG_LINUX_TESTS})
      list(REMOVE_ITEM tests ${CMAKE_CURRENT_SOURCE_DIR}/${linux_only})
    endforeach()
  else()
    list(APPEND ARG_TEST_DEPS ${ARG_LINUX_TEST_DEPS})
  endif()
  if(tests)
    add_executable(${name}_tests ${tests})
    target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    set_target_properties(${name}_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    if(WIN32 AND ARG_KEY_CONTAINER)
      orrery_add_tests(${name}_tests PROPERTIES RESOURCE_LOCK orrery_key_container)
    else()
      orrery_add_tests(${name}_tests)
    endif()
  endif()
endfunction()

# orrery_program(NAME SOURCES ... DEPS ...): a program into build/bin/, entered through ProgramMain
# (platform/program_main.h).
function(orrery_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} orrery_program_main)
  if(WIN32)
    orrery_win32_program_resources(${name})
  endif()
endfunction()
