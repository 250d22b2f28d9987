# GoogleTest for the Windows builds, compiled from the sources Debian ships
# (package googletest, /usr/src/googletest) with the cross compiler, as no
# mingw build of it is packaged. Its own build names the targets GTest::gtest
# and GTest::gtest_main, as find_package(GTest) does.
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
