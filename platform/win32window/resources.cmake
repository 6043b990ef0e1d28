# The Windows window backend and its resources. The dialogs 129, 130, 138 and the icon 128 are
# written by orrery-resource-script, a small program built for and run on the build machine from
# the templates and the icon drawing of ui/, so the resources and the data the other backends use
# are one source. Each program then gets them, with its own version record and the manifest
# (common controls 6, DPI awareness, the invoker's rights), through orrery_win32_program_resources.
target_sources(orrery_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/win32_window_service.cc)
target_link_libraries(orrery_platform PUBLIC user32 gdi32)

find_program(ORRERY_HOST_CXX NAMES g++ c++ clang++ REQUIRED
             DOC "C++ compiler of the build machine, for the resource script writer")
set(orrery_resources ${CMAKE_BINARY_DIR}/resources)
set(orrery_script_sources
  ${CMAKE_CURRENT_LIST_DIR}/resource_script_main.cc
  ${CMAKE_SOURCE_DIR}/platform/text_encoding.cc
  ${CMAKE_SOURCE_DIR}/ui/dialog_templates.cc
  ${CMAKE_SOURCE_DIR}/ui/app_icon.cc)
add_custom_command(OUTPUT ${orrery_resources}/orrery-resource-script
  COMMAND ${CMAKE_COMMAND} -E make_directory ${orrery_resources}
  COMMAND ${ORRERY_HOST_CXX} -std=c++20 -O2 -Wall -Wextra -Werror -I${CMAKE_SOURCE_DIR}
          ${orrery_script_sources} -o ${orrery_resources}/orrery-resource-script
  DEPENDS ${orrery_script_sources} ${CMAKE_SOURCE_DIR}/ui/dialog_templates.h ${CMAKE_SOURCE_DIR}/platform/window_service.h ${CMAKE_SOURCE_DIR}/platform/text_encoding.h
  COMMENT "Building the resource script writer for the build machine")
add_custom_command(OUTPUT ${orrery_resources}/orrery-dialogs.rc ${orrery_resources}/orrery.ico
  COMMAND ${orrery_resources}/orrery-resource-script ${orrery_resources}
  DEPENDS ${orrery_resources}/orrery-resource-script
  COMMENT "Writing the dialog and icon resources from ui/")
set_source_files_properties(${orrery_resources}/orrery-dialogs.rc PROPERTIES
  GENERATED TRUE OBJECT_DEPENDS ${orrery_resources}/orrery.ico)
add_library(orrery_win32_resources OBJECT ${orrery_resources}/orrery-dialogs.rc)

# orrery_win32_program_resources(TARGET [DESCRIPTION TEXT]): the dialogs, the icon, a version record
# and the manifest, compiled into the program TARGET.
function(orrery_win32_program_resources target)
  cmake_parse_arguments(ARG "" "DESCRIPTION" "" ${ARGN})
  set(ORRERY_RC_NAME ${target})
  get_target_property(output_name ${target} OUTPUT_NAME)
  if(output_name)
    set(ORRERY_RC_NAME ${output_name})
  endif()
  set(ORRERY_RC_FILE ${ORRERY_RC_NAME}.exe)
  set(ORRERY_RC_FILE_TYPE 0x1)
  set(ORRERY_RC_DESCRIPTION "${ARG_DESCRIPTION}")
  if(NOT ORRERY_RC_DESCRIPTION)
    set(descriptions orrery "Orrery launcher" orrery-fetch "Orrery download client"
        orrery-portal-run "Orrery portal runner" orrery-reg "Orrery registry tool")
    list(FIND descriptions ${ORRERY_RC_NAME} at)
    if(at GREATER_EQUAL 0)
      math(EXPR at "${at} + 1")
      list(GET descriptions ${at} ORRERY_RC_DESCRIPTION)
    else()
      set(ORRERY_RC_DESCRIPTION "Orrery ${ORRERY_RC_NAME}")
    endif()
  endif()
  # The version records carry the project's version, with a fourth part of 0. Set here, as the
  # function is called from other folders, which do not see this file's variables.
  set(ORRERY_RC_VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0)
  string(REPLACE "." "," ORRERY_RC_VERSION_COMMAS ${ORRERY_RC_VERSION})
  set(folder ${CMAKE_SOURCE_DIR}/platform/win32window)
  set(ORRERY_RC_MANIFEST ${folder}/orrery.manifest)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}-program.rc)
  configure_file(${folder}/program.rc.in ${script} @ONLY)
  target_sources(${target} PRIVATE ${script})
  set_source_files_properties(${script} PROPERTIES OBJECT_DEPENDS ${ORRERY_RC_MANIFEST})
  target_link_libraries(${target} PRIVATE orrery_win32_resources)
endfunction()

# The compiled resources read back and compared with ui/'s data (no display needed).
add_executable(orrery_win32_resources_tests ${CMAKE_CURRENT_LIST_DIR}/win32_resources_test.cc)
target_link_libraries(orrery_win32_resources_tests PRIVATE orrery_ui version GTest::gtest GTest::gtest_main)
set_target_properties(orrery_win32_resources_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
orrery_win32_program_resources(orrery_win32_resources_tests DESCRIPTION "Orrery resource tests")
orrery_add_tests(orrery_win32_resources_tests)

# The dialogs on the backend under Wine; they need a display (scripts/test-windows-gui gives them
# one), and without one each test reports itself skipped.
add_executable(orrery_win32_dialogs_tests ${CMAKE_CURRENT_LIST_DIR}/win32_dialogs_test.cc)
target_link_libraries(orrery_win32_dialogs_tests PRIVATE orrery_ui orrery_platform GTest::gtest GTest::gtest_main)
set_target_properties(orrery_win32_dialogs_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
orrery_win32_program_resources(orrery_win32_dialogs_tests DESCRIPTION "Orrery dialog tests")
orrery_add_tests(orrery_win32_dialogs_tests PROPERTIES LABELS gui SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
