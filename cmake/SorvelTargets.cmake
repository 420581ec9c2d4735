# sorvel_add_library(name LIBS ...): one static library for the sources of the current folder.
function(sorvel_add_library name)
  cmake_parse_arguments(A "" "" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${name} PUBLIC sorvel_juce_headers ${A_LIBS})
    target_compile_options(${name} PRIVATE -Wall -Wextra -Wno-unused-parameter)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${name} INTERFACE sorvel_juce_headers ${A_LIBS})
  endif()
endfunction()

# The processor's createEditor lives with the editor, which builds on the processor: a program
# that links the processor names the editor right after it (CMake then names the processor's
# library once more after the editor, for what the editor uses of it).
macro(sorvel_with_editor libs_var)
  list(FIND ${libs_var} sorvel_plugin_core _sorvel_core_at)
  if(_sorvel_core_at GREATER -1)
    list(REMOVE_ITEM ${libs_var} sorvel_editor)
    list(FIND ${libs_var} sorvel_plugin_core _sorvel_core_at)
    math(EXPR _sorvel_after "${_sorvel_core_at} + 1")
    list(INSERT ${libs_var} ${_sorvel_after} sorvel_editor)
  endif()
endmacro()

# sorvel_add_test(name SOURCES ... [LIBS ...] [LABELS ...] [SANITIZE] [XVFB] [TIMEOUT s])
# One GoogleTest program per test file; SANITIZE tests are also built in sanitizer builds,
# which build nothing else. XVFB runs the program through sorvel_xvfb_run (tests/support):
# its own X server and process group, ended 20 s before ctest's timeout.
function(sorvel_add_test name)
  cmake_parse_arguments(A "SANITIZE;XVFB" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(SORVEL_SANITIZE AND NOT A_SANITIZE)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  sorvel_with_editor(A_LIBS)
  target_link_libraries(${name} PRIVATE sorvel_test_support ${A_LIBS} sorvel_juce)
  target_compile_options(${name} PRIVATE -Wall -Wextra -Wno-unused-parameter)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set(labels ${A_LABELS})
  if(SORVEL_SANITIZE)
    list(APPEND labels sanitize)
  endif()
  if(A_XVFB)
    math(EXPR time_limit "${A_TIMEOUT} - 20")
    add_test(NAME ${name}
      COMMAND sorvel_xvfb_run --time-limit ${time_limit} -- $<TARGET_FILE:${name}> --gtest_brief=1)
    add_dependencies(${name} sorvel_xvfb_run)
  else()
    add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${labels}"
    ENVIRONMENT "SORVEL_BUILD_DIR=${PROJECT_BINARY_DIR};SORVEL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# sorvel_add_webview_test(name SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s])
# A test program that shows real web views (tests/support/WebViewHost.h): its own main
# (tests/support/WebViewTestMain.cpp, which also serves as JUCE's web-view helper), run under
# Xvfb. Normal builds only: see tests/webview/README.md. Every test of such a program starts a
# web view of its own (a helper process and WebKit's processes), which on a loaded machine takes
# many seconds: hence the long default timeout.
function(sorvel_add_webview_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(SORVEL_SANITIZE)
    return()
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 480)
  endif()
  sorvel_add_test(${name} XVFB TIMEOUT ${A_TIMEOUT} LABELS webview ${A_LABELS}
    SOURCES ${A_SOURCES} "${PROJECT_SOURCE_DIR}/tests/support/WebViewTestMain.cpp"
    LIBS sorvel_webview_test_support ${A_LIBS})
endfunction()

# sorvel_add_benchmark(name SOURCES ... [LIBS ...]): a Google Benchmark program, not run by ctest.
function(sorvel_add_benchmark name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}")
  sorvel_with_editor(A_LIBS)
  target_link_libraries(${name} PRIVATE ${A_LIBS} sorvel_juce benchmark::benchmark)
endfunction()

# Adds every subfolder of the current folder that has a CMakeLists.txt.
function(sorvel_add_subdirectories)
  file(GLOB sub_dirs LIST_DIRECTORIES true CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*")
  foreach(d IN LISTS sub_dirs)
    if(IS_DIRECTORY "${d}" AND EXISTS "${d}/CMakeLists.txt")
      add_subdirectory("${d}")
    endif()
  endforeach()
endfunction()
