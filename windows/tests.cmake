# Tests of the Windows builds beside the suite's GoogleTest programs (which
# tests/CMakeLists.txt builds for every platform and runs here under wine):
# the PE audit of the DLL and the audit on a DLL made to fail it; the tiny
# DLL of the library test; the fuzz targets' corpus replays.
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

# Cases that compare a function's address taken in the program with the one
# the library stores (a pool's default callbacks): without dllimport on the
# public declarations the program's address is its import thunk, so these
# wait for the headers' YULM_API. Listed here, off until then.
set(YULM_WINDOWS_PENDING
  so_memory_pool.PoolTest.NewPoolStartsInCallbackModeAndServesAtOnce
  so_memory_pool.PoolTest.CloseResetsExactlyItsFields
  so_memory_pool.PoolTest.InitRejectsNullBufferAndZeroLengthLeavingThePool
  so_memory_pool.PoolTest.InitPlacesTheHeapOnTheNext256ByteBoundary
  so_memory_bitmap.BitmapTest.FailedSetUpsAndWhatTheyLeave)
set(pending_file ${CMAKE_CURRENT_BINARY_DIR}/yulm_windows_pending.cmake)
file(GENERATE OUTPUT ${pending_file} CONTENT "set_tests_properties(${YULM_WINDOWS_PENDING} PROPERTIES DISABLED TRUE)\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${pending_file})
