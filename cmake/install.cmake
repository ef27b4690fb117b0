# `cmake --install` and the .deb (cpack -G DEB): the six deliverables, the
# tools and their documentation. The deliverables and the programs share one
# directory, LIBDIR/varno, as they do in the build's out/ (the runner loads
# the libraries and starts varno-linkemu and varno-server from beside
# itself); BINDIR holds links to the three programs.
include(GNUInstallDirs)
set(VARNO_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/varno)

set(varno_installed varnokex molbrast drenwick kastroven quillomab torsavel varno-runner
    varno_server)
if(TARGET varno_linkemu)
  list(APPEND varno_installed varno_linkemu)
endif()
install(TARGETS ${varno_installed}
  RUNTIME DESTINATION ${VARNO_INSTALL_DIR}
  LIBRARY DESTINATION ${VARNO_INSTALL_DIR})

set(varno_programs varno-runner varno-server)
if(TARGET varno_linkemu)
  list(APPEND varno_programs varno-linkemu)
endif()
file(RELATIVE_PATH varno_bin_to_dir /${CMAKE_INSTALL_BINDIR} /${VARNO_INSTALL_DIR})
foreach(program IN LISTS varno_programs)
  install(CODE "
    set(link \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${program}\")
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    file(REMOVE \"\${link}\")
    file(CREATE_LINK \"${varno_bin_to_dir}/${program}\" \"\${link}\" SYMBOLIC)
    message(STATUS \"Installing: \${link} -> ${varno_bin_to_dir}/${program}\")")
endforeach()

# The README with the documents it links to, laid out as in the tree so that
# every relative link between them resolves in DOCDIR too.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs
  FILES_MATCHING PATTERN "*.md")
install(FILES ${PROJECT_SOURCE_DIR}/bench/RESULTS.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/bench)
if(NOT ANDROID)
  install(FILES ${PROJECT_SOURCE_DIR}/tools/server/varno-server.service
    DESTINATION lib/systemd/system)
endif()

# Man pages of the three programs from their --help and --version, made at
# build time where help2man is (Debian's help2man), not on a cross build.
find_program(VARNO_HELP2MAN help2man)
if(VARNO_HELP2MAN AND NOT CMAKE_CROSSCOMPILING)
  set(varno_man_pages "")
  foreach(pair "varno-runner|varno-runner|run network measurements with this project's libraries"
               "varno_server|varno-server|the reference measurement server"
               "varno_linkemu|varno-linkemu|emulate a network link between two namespaces")
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 target)
    list(GET pair 1 program)
    list(GET pair 2 summary)
    if(NOT TARGET ${target})
      continue()
    endif()
    set(page ${CMAKE_BINARY_DIR}/man/${program}.1)
    add_custom_command(OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${VARNO_HELP2MAN} --no-info --no-discard-stderr --name ${summary}
              --output ${page} $<TARGET_FILE:${target}>
      DEPENDS ${target}
      COMMENT "Man page of ${program}"
      VERBATIM)
    list(APPEND varno_man_pages ${page})
  endforeach()
  add_custom_target(varno_man ALL DEPENDS ${varno_man_pages})
  install(FILES ${varno_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# The .deb: installs under /usr and starts varno-server under systemd.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME varno)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "varno maintainers <varno@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "network measurement libraries, measurement server, runner and link emulator")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/scripts/deb/postinst ${PROJECT_SOURCE_DIR}/scripts/deb/prerm
    ${PROJECT_SOURCE_DIR}/scripts/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# The unit as systemd reads it, with the program it starts.
if(VARNO_BUILD_TESTS AND NOT CMAKE_CROSSCOMPILING AND NOT ANDROID)
  find_program(VARNO_SYSTEMD_ANALYZE systemd-analyze)
  if(VARNO_SYSTEMD_ANALYZE)
    add_test(NAME server_unit_verify
      COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/check-unit.sh
              ${PROJECT_SOURCE_DIR}/tools/server/varno-server.service $<TARGET_FILE:varno_server>)
  endif()
endif()
