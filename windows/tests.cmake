# Tests of the Windows builds beside the suite's GoogleTest programs (which
# tests/CMakeLists.txt builds for every platform and runs here under wine):
# the PE audit of the DLL and the audit on a DLL made to fail it; the tiny
# DLL of the library test; the fuzz targets' corpus replays; a host in C;
# make dist's zips.
set(YULM_PE_AUDIT_ENV "YULM_SOURCE_DIR=${CMAKE_SOURCE_DIR}" "YULM_OBJDUMP=${CMAKE_OBJDUMP}")
add_test(NAME pe_exports COMMAND bash ${CMAKE_SOURCE_DIR}/windows/pe_exports.sh)
set_tests_properties(pe_exports PROPERTIES ENVIRONMENT
  "${YULM_PE_AUDIT_ENV};YULM_PLUGIN=$<TARGET_FILE:yulm_lowpass>;YULM_DEF=${YULM_EXPORT_DEF}")

add_library(yulm_pe_fault SHARED ${CMAKE_SOURCE_DIR}/windows/pe_fault.c ${CMAKE_SOURCE_DIR}/windows/pe_fault.def)
target_compile_options(yulm_pe_fault PRIVATE -mpopcnt)
target_link_libraries(yulm_pe_fault PRIVATE user32)
set_target_properties(yulm_pe_fault PROPERTIES PREFIX "")
add_test(NAME pe_exports_audit COMMAND bash ${CMAKE_SOURCE_DIR}/windows/pe_exports_audit.sh)
set_tests_properties(pe_exports_audit PROPERTIES ENVIRONMENT
  "${YULM_PE_AUDIT_ENV};YULM_PE_FAULT=$<TARGET_FILE:yulm_pe_fault>;YULM_PE_FAULT_DEF=${CMAKE_SOURCE_DIR}/windows/pe_fault.def")

add_subdirectory(fuzz)

# The OS layer's library test loads a tiny DLL that nothing else holds.
add_library(yulm_test_tiny MODULE ${CMAKE_CURRENT_SOURCE_DIR}/plugins/tiny_library.c)
target_compile_options(yulm_test_tiny PRIVATE ${YULM_WARNINGS})
set_target_properties(yulm_test_tiny PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/test-plugins)
add_dependencies(so_os_thread_win32 yulm_test_tiny)

# A host in C: the base part's vtable slot as the plug-in calls it (thiscall
# on 32-bit Windows). Its file is C, so the GoogleTest programs' glob leaves it.
add_executable(c_host_win32 ${CMAKE_SOURCE_DIR}/windows/tests/c_host_win32.c)
set_target_properties(c_host_win32 PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON)
target_include_directories(c_host_win32 PRIVATE ${CMAKE_SOURCE_DIR}/include/yulm)
target_compile_options(c_host_win32 PRIVATE ${YULM_WARNINGS})
add_dependencies(c_host_win32 yulm_lowpass)
add_test(NAME c_host_win32 COMMAND c_host_win32)
set_tests_properties(c_host_win32 PROPERTIES ENVIRONMENT "YULM_PLUGIN=$<TARGET_FILE:yulm_lowpass>")

# make dist's zips take both Windows builds: the win64 build's tests check
# them (make test builds both first).
if(YULM_WINDOWS_ARCH STREQUAL "win64")
  add_test(NAME dist_windows COMMAND bash ${CMAKE_SOURCE_DIR}/windows/dist_test.sh)
  set_tests_properties(dist_windows PROPERTIES ENVIRONMENT "YULM_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endif()
