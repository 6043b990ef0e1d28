# What every test program sees: where the programs and the checkout are, and private folders for
# the key container and the registry store, so no test touches the user's own (tests that need their
# own store or keys set these themselves). The test programs run under "cmake -E env", which carries
# the whole list; a CTest ENVIRONMENT property would lose all but the first through test discovery.
function(orrery_test_environment target)
  set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env
    ORRERY_BIN=${CMAKE_BINARY_DIR}/bin
    ORRERY_SOURCE=${CMAKE_SOURCE_DIR}
    ORRERY_KEY_DIR=${CMAKE_BINARY_DIR}/test-home/keys
    ORRERY_REGISTRY_DIR=${CMAKE_BINARY_DIR}/test-home/registry)
endfunction()

# orrery_module(NAME DEPS ...): one static library from the folder's *.cc files, minus unit tests
# (*_test.cc) and program entry points (*_main.cc); and, when the folder has unit tests, one test
# program from its *_test.cc files, registered with CTest test by test.
function(orrery_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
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
  if(tests)
    add_executable(${name}_tests ${tests})
    target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    set_target_properties(${name}_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    orrery_test_environment(${name}_tests)
    gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# orrery_program(NAME SOURCES ... DEPS ...): a program into build/bin/.
function(orrery_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()
