# The plug-in as a Windows DLL, yulm_lowpass.dll, and its import library
# yulm_lowpass.dll.a. It exports what cmake/yulm_lowpass.<arch>.def lists,
# the Linux builds' export list with data marked DATA (the PE audit holds
# the two equal). The compiler, C++ and thread runtimes are linked in (every
# Windows link is -static), so it imports system DLLs only. PE has no symbol
# versions and no -z defs: an undefined reference already fails the link.
set(YULM_EXPORT_DEF ${CMAKE_SOURCE_DIR}/cmake/yulm_lowpass.${YULM_WINDOWS_ARCH}.def)
target_sources(yulm_lowpass PRIVATE ${YULM_EXPORT_DEF})
set_target_properties(yulm_lowpass PROPERTIES PREFIX "" IMPORT_PREFIX "" LINK_DEPENDS ${YULM_EXPORT_DEF})
# No link time in the headers: the same sources give the same DLL.
target_link_options(yulm_lowpass PRIVATE -Wl,--no-insert-timestamp)
