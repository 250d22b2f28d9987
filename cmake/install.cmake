# What `make install` and the packages put where: the plug-in under
# lib/<multiarch>/yulm, the tool, the host library with its pkg-config file,
# the public headers, the man page, the README and the response plots. Plain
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

# Two passes: everything but the prefix now, the prefix when installing.
set(YULM_PC_PREFIX "@YULM_PC_PREFIX@")
configure_file(${CMAKE_SOURCE_DIR}/cmake/yulm-host.pc.in ${CMAKE_BINARY_DIR}/yulm-host.pc.in @ONLY)
install(CODE "set(YULM_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
configure_file(\"${CMAKE_BINARY_DIR}/yulm-host.pc.in\" \"${CMAKE_BINARY_DIR}/yulm-host.pc\" @ONLY)")
install(FILES ${CMAKE_BINARY_DIR}/yulm-host.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
