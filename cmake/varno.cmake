# Helpers shared by every directory.

# Flags of every test source; the shared precompiled header below is built
# with the same ones (GCC uses it only when they match).
set(VARNO_TEST_COMPILE_OPTIONS -O0 -g1)

# One precompiled header for every test binary (GCC builds only): GoogleTest
# and the standard headers the tests use, parsed once per build instead of
# once per test source. Made by a small program of its own whose flags are
# those of the tests.
function(varno_test_headers)
  if(TARGET varno_test_headers OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  add_executable(varno_test_headers ${PROJECT_SOURCE_DIR}/testing/precompiled.cc)
  target_link_libraries(varno_test_headers PRIVATE GTest::gtest Threads::Threads)
  target_compile_options(varno_test_headers PRIVATE ${VARNO_TEST_COMPILE_OPTIONS})
  if(CMAKE_CROSSCOMPILING)
    target_compile_definitions(varno_test_headers PRIVATE VARNO_EMULATED=1)
  endif()
  target_precompile_headers(varno_test_headers PRIVATE
    <gtest/gtest.h> <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstdio>
    <cstring> <fstream> <functional> <map> <memory> <mutex> <sstream> <string> <thread>
    <vector>)
endfunction()

# varno_test(NAME SOURCES... LIBS lib...): one GoogleTest binary, registered
# with ctest test by test. Tests get a generous default timeout; end-to-end
# tests wait on events, not on fixed sleeps.
function(varno_test name)
  if(NOT VARNO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} varno_testing GTest::gtest GTest::gtest_main
    Threads::Threads)
  # Test support (testing/, */testing/) is included from the top.
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  # The test sources themselves are built unoptimised with line tables only:
  # that halves the suite's build time on a small CI machine, and the code
  # under test keeps its own flags (its libraries and programs are built
  # like the deliverables).
  target_compile_options(${name} PRIVATE ${VARNO_TEST_COMPILE_OPTIONS})
  varno_test_headers()
  if(TARGET varno_test_headers)
    target_precompile_headers(${name} REUSE_FROM varno_test_headers)
  endif()
  if(CMAKE_CROSSCOMPILING)
    # Runs under an emulator: resident sizes and thread limits are the
    # emulator's, not the program's.
    target_compile_definitions(${name} PRIVATE VARNO_EMULATED=1)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()

# varno_shared_library(TARGET FILE_STEM SOURCES...): a deliverable shared
# library whose file is lib<FILE_STEM>.so and that exports only the names its
# sources mark with VARNO_EXPORT.
function(varno_shared_library target stem)
  add_library(${target} SHARED ${ARGN})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${stem}
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/out)
  if(VARNO_NO_UNDEFINED)
    target_link_options(${target} PRIVATE ${VARNO_NO_UNDEFINED})
  endif()
endfunction()

find_package(Threads REQUIRED)

# varno_exports(TARGET LIST_FILE): the deliverable exports exactly the names
# in LIST_FILE (one per line, '#' comments allowed). A linker version script
# made from the list hides everything else, including template instances
# that the C++ library headers would otherwise export; a ctest test checks
# the built file.
function(varno_exports target list_file)
  set(list_path ${CMAKE_CURRENT_SOURCE_DIR}/${list_file})
  file(STRINGS ${list_path} lines)
  set(names "")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line AND NOT line MATCHES "^#")
      string(APPEND names "    ${line};\n")
    endif()
  endforeach()
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
  file(WRITE ${script} "{\n  global:\n${names}  local: *;\n};\n")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list_path})
  target_link_options(${target} PRIVATE "-Wl,--version-script=${script}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
  if(VARNO_BUILD_TESTS)
    add_test(NAME ${target}_exports
      COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/check-exports.sh $<TARGET_FILE:${target}> ${list_path})
  endif()
endfunction()

# varno_runnable_path(TARGET OUT_VAR [NAME FILE_NAME]): OUT_VAR is a path
# that a test can exec (fork/exec, posix_spawn, through a symlink too) to run
# the executable TARGET, which may be defined later in the tree. On a native
# build that is TARGET's file itself. On a cross build whose tests run under
# CMAKE_CROSSCOMPILING_EMULATOR (qemu-arm) it is a host shell script,
# <build>/emu/TARGET/FILE_NAME, that runs TARGET under the emulator: the
# kernel here has no binfmt handler for ARM, so a test binary cannot exec an
# ARM executable directly. The emulator is started through a link named
# FILE_NAME (default: TARGET's file name), so the running process has that
# command name (/proc/PID/comm), as the real program has on a device; the
# program gets the path the test exec'd as argv[0] (qemu's -0),
# as it would without the emulator.
function(varno_runnable_path target out_var)
  cmake_parse_arguments(R "" "NAME" "" ${ARGN})
  if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    set(${out_var} "$<TARGET_FILE:${target}>" PARENT_SCOPE)
    return()
  endif()
  set(name ${R_NAME})
  if(NOT name)
    set(name "$<TARGET_FILE_NAME:${target}>")
  endif()
  set(emu ${CMAKE_CROSSCOMPILING_EMULATOR})
  list(POP_FRONT emu emu_program)
  set(emu_args "")
  foreach(arg IN LISTS emu)
    string(APPEND emu_args " \"${arg}\"")
  endforeach()
  set(dir ${CMAKE_BINARY_DIR}/emu/${target})
  set(${out_var} ${dir}/${name} PARENT_SCOPE)
  # One script per path, whichever directory asks first.
  get_property(done GLOBAL PROPERTY VARNO_RUNNABLE_${target}_${R_NAME})
  if(done)
    return()
  endif()
  set_property(GLOBAL PROPERTY VARNO_RUNNABLE_${target}_${R_NAME} TRUE)
  file(MAKE_DIRECTORY ${dir}/qemu)
  # The link is made on first use (symlink() is atomic; a lost race is fine).
  file(GENERATE OUTPUT ${dir}/${name}
    CONTENT "#!/bin/sh
# Runs the cross-built ${target} under the emulator.
link=\"${dir}/qemu/${name}\"
[ -e \"$link\" ] || ln -s \"${emu_program}\" \"$link\" 2>/dev/null || [ -e \"$link\" ] || exit 126
exec \"$link\"${emu_args} -0 \"$0\" \"$<TARGET_FILE:${target}>\" \"$@\"
"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endfunction()

# varno_host_tool_path(TEST_TARGET MACRO TOOL_TARGET): compiles TEST_TARGET
# with MACRO="<path>" naming the program TOOL_TARGET as it runs on this host
# (the reference measurement server, for instance). On a native build that is
# TOOL_TARGET's own file. On a cross build it is the same file in the host
# build tree VARNO_HOST_BUILD_DIR (scripts/arm-test.sh builds the `ci` preset
# there first): the tests run under the emulator, their peers run natively.
# TOOL_TARGET may be defined later in the tree.
set(VARNO_HOST_BUILD_DIR "" CACHE PATH "Cross builds: host build tree whose programs the tests run")
function(varno_host_tool_path test_target macro tool_target)
  if(NOT CMAKE_CROSSCOMPILING)
    target_compile_definitions(${test_target} PRIVATE ${macro}="$<TARGET_FILE:${tool_target}>")
    return()
  endif()
  if(NOT VARNO_HOST_BUILD_DIR)
    message(FATAL_ERROR "${test_target} runs the host program ${tool_target}: "
      "set VARNO_HOST_BUILD_DIR to a host build tree (scripts/arm-test.sh does)")
  endif()
  # Where the tool lands is known once its directory has been read.
  cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]]
    CALL _varno_define_host_tool [[${test_target}]] [[${macro}]] [[${tool_target}]])")
endfunction()

function(_varno_define_host_tool test_target macro tool_target)
  get_target_property(dir ${tool_target} RUNTIME_OUTPUT_DIRECTORY)
  if(NOT dir)
    get_target_property(dir ${tool_target} BINARY_DIR)
  endif()
  get_target_property(name ${tool_target} OUTPUT_NAME)
  if(NOT name)
    set(name ${tool_target})
  endif()
  file(RELATIVE_PATH rel ${CMAKE_BINARY_DIR} ${dir}/${name})
  target_compile_definitions(${test_target} PRIVATE ${macro}="${VARNO_HOST_BUILD_DIR}/${rel}")
endfunction()
