# Helpers shared by every directory.

# varno_test(NAME SOURCES... LIBS lib...): one GoogleTest binary, registered
# with ctest test by test. Tests get a generous default timeout; end-to-end
# tests wait on events, not on fixed sleeps.
function(varno_test name)
  if(NOT VARNO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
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
