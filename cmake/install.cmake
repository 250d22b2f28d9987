# What `make install` and the packages put where: the plug-in under
# lib/<multiarch>/yulm, the tool, the host library with its pkg-config file,
# the public headers, the man page, the README, the response plots and the SDK
# examples (the sources and their Makefile, under the doc folder). Plain
# builds only; the prefix may change at install time (cmake --install --prefix),
# so the pkg-config file is written then.
install(TARGETS yulm_lowpass LIBRARY DESTINATION ${YULM_INSTALL_PLUGINDIR})
install(TARGETS yulm RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS yulm_host ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
file(GLOB YULM_PUBLIC_HEADERS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/include/yulm/*.h)
install(FILES ${YULM_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/yulm)
install(FILES ${CMAKE_SOURCE_DIR}/man/yulm.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
file(GLOB YULM_PLOTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/*.svg)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${YULM_PLOTS} DESTINATION ${CMAKE_INSTALL_DOCDIR})
file(GLOB YULM_EXAMPLES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/examples/*)
install(FILES ${YULM_EXAMPLES} DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# The pkg-config file is written at install time, straight into the tree being
# installed, so that concurrent installs under other prefixes cannot mix.
set(YULM_PC_PREFIX "@YULM_PC_PREFIX@")  # kept for the second pass
configure_file(${CMAKE_SOURCE_DIR}/cmake/yulm-host.pc.in ${CMAKE_BINARY_DIR}/yulm-host.pc.in @ONLY)
set(YULM_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
install(CODE "set(YULM_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
set(pc \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${YULM_PC_DIR}/yulm-host.pc\")
message(STATUS \"Installing: \${pc}\")
configure_file(\"${CMAKE_BINARY_DIR}/yulm-host.pc.in\" \"\${pc}\" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${pc}\")")

# make test: a DESTDIR install with the examples built against it (both builds);
# the Debian packages with lintian, and in CI their install on the system, the
# set-up's refusal to remove packages, and the release tarball (i386 build
# only: these take both builds or the machine's apt). The two that
# install a build tree never run together.
# Not in a cross build: they run what they install.
if(CMAKE_CROSSCOMPILING)
  return()
endif()
add_test(NAME install_tree COMMAND bash ${CMAKE_SOURCE_DIR}/tests/install/install_tree.sh)
set_tests_properties(install_tree PROPERTIES RESOURCE_LOCK yulm_install
  ENVIRONMENT "YULM_SOURCE_DIR=${CMAKE_SOURCE_DIR};YULM_BINARY_DIR=${CMAKE_BINARY_DIR};YULM_MULTIARCH=${CMAKE_LIBRARY_ARCHITECTURE};YULM_ARCH=$<IF:$<EQUAL:${CMAKE_SIZEOF_VOID_P},4>,i386,x86_64>;YULM_CC=${CMAKE_C_COMPILER} ${CMAKE_C_FLAGS};YULM_CXX=${CMAKE_CXX_COMPILER} ${CMAKE_CXX_FLAGS}")
# Only in the product tree build/i386: the scripts read build/i386 and build/x86_64.
if(CMAKE_BINARY_DIR STREQUAL "${CMAKE_SOURCE_DIR}/build/i386")
  add_test(NAME package_deb COMMAND bash ${CMAKE_SOURCE_DIR}/tests/install/package_deb.sh)
  set_tests_properties(package_deb PROPERTIES RESOURCE_LOCK yulm_install
    ENVIRONMENT "YULM_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  add_test(NAME setup_no_remove COMMAND bash ${CMAKE_SOURCE_DIR}/tests/install/setup_no_remove.sh)
  set_tests_properties(setup_no_remove PROPERTIES ENVIRONMENT "YULM_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  add_test(NAME dist COMMAND bash ${CMAKE_SOURCE_DIR}/tests/install/dist.sh)
  set_tests_properties(dist PROPERTIES
    ENVIRONMENT "YULM_SOURCE_DIR=${CMAKE_SOURCE_DIR};YULM_TOOL=${CMAKE_BINARY_DIR}/yulm")
endif()
