# The suite's programs as the Windows builds take them (the tool's are out
# already: there is no tool). M_PI and the other maths constants are there in
# strict C++17 on glibc, not on mingw without asking.
add_compile_definitions(_USE_MATH_DEFINES)

# Programs whose every fixture is POSIX-only, each with the reason; their
# Win32 forms, where one exists, are windows/tests/*.cpp:
# - so_string_calls interposes the library's exported names from the program
#   (ELF symbol interposition); a DLL binds its own calls inside itself, so
#   there is nothing to interpose on Windows.
# - so_os_faults and so_memory_lock interpose the C library's mutex set-up
#   and raw memory calls the same way; the Win32 layer's locks have no
#   set-up call that can fail.
# - so_os_thread reads POSIX scheduling, forks and reads /proc: its Win32
#   form is windows/tests/so_os_thread_win32.cpp.
# - host_unload forks and reads the loader's own state: its Win32 form is
#   windows/tests/host_unload_win32.cpp.
# - host_load writes ELF headers: its Win32 form, with PE headers, is
#   windows/tests/host_load_win32.cpp.
foreach(posix so_string_calls so_os_faults so_memory_lock so_os_thread host_unload host_load)
  list(FILTER YULM_TEST_SOURCES EXCLUDE REGEX "/${posix}\\.cpp$")
endforeach()
file(GLOB YULM_WINDOWS_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/windows/tests/*.cpp)
list(APPEND YULM_TEST_SOURCES ${YULM_WINDOWS_TEST_SOURCES})

# The fixtures' POSIX calls in their Win32 forms, and a temporary folder of
# the build's own that the programs reach by its Linux path, as wine maps /
# to a drive (the prefix's own temporary folder would be another place).
add_compile_options("SHELL:-include ${CMAKE_SOURCE_DIR}/windows/tests/posix_forms.h")
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/tmp)
list(APPEND YULM_TEST_ENV "TMPDIR=${CMAKE_BINARY_DIR}/tmp")
