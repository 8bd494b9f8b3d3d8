# The downlink queue: a library of its own (static, or shared as
# libdlsched.so.MAJOR), linked by forwarding programs. It calls
# cnx_time_on_air, which the forwarder provides (libmelvo's stand-in in
# melvo_txpkt, or the forwarder's own): this library does not define it and
# does not link libmelvo, so that a forwarder with its own record need not.
#
# A forwarder with its own downlink record configures with
#   -DDLSCHED_TXPKT_INCLUDE_DIR=/path/to/dir/holding/its/melvo_txpkt.h
# so that its header is found ahead of the stand-in.
set(DLSCHED_TXPKT_INCLUDE_DIR "" CACHE PATH
    "Directory of the forwarder's own melvo_txpkt.h (empty: libmelvo's stand-in)")

# Static or shared as libmelvo is (BUILD_SHARED_LIBS); a shared one leaves
# cnx_time_on_air to the program that loads it, and is libdlsched.so.MAJOR.
add_library(dlsched src/dlsched.cpp)
add_library(melvo::dlsched ALIAS dlsched)
if(DLSCHED_TXPKT_INCLUDE_DIR)
    target_include_directories(dlsched BEFORE PUBLIC $<BUILD_INTERFACE:${DLSCHED_TXPKT_INCLUDE_DIR}>)
endif()
target_include_directories(dlsched PUBLIC
    $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/inc>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/melvo>)
target_link_libraries(dlsched PUBLIC Threads::Threads)
# Linked into C programs: no exceptions, no RTTI, no C++ runtime.
target_compile_options(dlsched PRIVATE -fno-exceptions -fno-rtti)
# It exports what dlsched.h marks MELVO_API, and nothing else.
set_target_properties(dlsched PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    POSITION_INDEPENDENT_CODE ON
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
melvo_warnings(dlsched)

install(TARGETS dlsched EXPORT melvoTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/inc/dlsched.h ${CMAKE_CURRENT_SOURCE_DIR}/inc/melvo_export.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/melvo COMPONENT dev)
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/dlsched.pc @ONLY CONTENT [[
prefix=${pcfiledir}/@MELVO_PC_TO_PREFIX@
exec_prefix=${prefix}
libdir=${prefix}/@CMAKE_INSTALL_LIBDIR@
includedir=${prefix}/@CMAKE_INSTALL_INCLUDEDIR@

Name: dlsched
Description: Just-in-time downlink queue of the radio gateway
Version: @PROJECT_VERSION@
Cflags: -I${includedir}/melvo
Libs: -L${libdir} -ldlsched -lpthread
]])
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/dlsched.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# ---------------------------------------------------------------- tests
if(MELVO_BUILD_TESTS)
    set(_dlsched_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests)

    # Linked with the test-only time on air and without libmelvo, as a
    # forwarder links it with its own.
    melvo_add_gtest(NAME test_dlsched
        SOURCES ${_dlsched_tests}/test_dlsched.cpp ${_dlsched_tests}/dlsched_toa_stub.cpp
        LIBS dlsched
        LABELS dlsched)
    if(TARGET test_dlsched)
        # The suite reads the lines that the queue's messages name.
        target_compile_definitions(test_dlsched PRIVATE MELVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    endif()
    melvo_add_gtest(NAME test_dlsched_stress
        SOURCES ${_dlsched_tests}/test_dlsched_stress.cpp ${_dlsched_tests}/dlsched_toa_stub.cpp
        LIBS dlsched
        LABELS threads)
    melvo_add_gtest(NAME test_txpkt
        SOURCES ${_dlsched_tests}/test_txpkt.cpp
        LIBS melvo
        LABELS dlsched)

    # The queue built the way a forwarder with its own record builds it.
    add_library(dlsched_fwdrec STATIC src/dlsched.cpp)
    target_include_directories(dlsched_fwdrec BEFORE PUBLIC ${_dlsched_tests}/fwdrec)
    target_include_directories(dlsched_fwdrec PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/inc)
    target_link_libraries(dlsched_fwdrec PUBLIC Threads::Threads)
    target_compile_options(dlsched_fwdrec PRIVATE -fno-exceptions -fno-rtti)
    melvo_warnings(dlsched_fwdrec)
    melvo_add_gtest(NAME test_dlsched_fwdrec
        SOURCES ${_dlsched_tests}/test_dlsched_fwdrec.cpp
        LIBS dlsched_fwdrec
        LABELS dlsched)

    # A C program links the queue with nothing but its own time on air.
    add_executable(test_dlsched_c ${_dlsched_tests}/test_dlsched_c.c)
    target_link_libraries(test_dlsched_c PRIVATE dlsched)
    set_target_properties(test_dlsched_c PROPERTIES LINKER_LANGUAGE C)
    melvo_warnings(test_dlsched_c)
    add_test(NAME dlsched_c_link COMMAND test_dlsched_c)
    set_tests_properties(dlsched_c_link PROPERTIES LABELS dlsched)

    add_test(NAME melvoctl_jit_trace
        COMMAND ${CMAKE_COMMAND}
            -DMELVOCTL=$<TARGET_FILE:melvoctl>
            -DTRACE=${CMAKE_CURRENT_SOURCE_DIR}/examples/downlinks.csv
            -DWORK=${CMAKE_CURRENT_BINARY_DIR}/melvoctl_jit_trace
            -P ${_dlsched_tests}/test_melvoctl_jit.cmake)
    set_tests_properties(melvoctl_jit_trace PROPERTIES LABELS "dlsched;tools")

    add_test(NAME dlsched_install
        COMMAND ${CMAKE_COMMAND}
            -DBUILD_DIR=${CMAKE_BINARY_DIR}
            -DWORK=${CMAKE_CURRENT_BINARY_DIR}/dlsched_install
            -DGENERATOR=${CMAKE_GENERATOR}
            -DCC=${CMAKE_C_COMPILER}
            -DEXAMPLE=${CMAKE_CURRENT_SOURCE_DIR}/examples/dlsched_queue.c
            -P ${_dlsched_tests}/dlsched_install_check.cmake)
    set_tests_properties(dlsched_install PROPERTIES LABELS "dlsched;install" TIMEOUT 240)
endif()

# ---------------------------------------------------------------- benchmark
if(MELVO_BUILD_BENCH)
    add_executable(bench_dlsched ${CMAKE_CURRENT_SOURCE_DIR}/bench/bench_dlsched.cpp)
    target_link_libraries(bench_dlsched PRIVATE dlsched benchmark::benchmark)
    melvo_warnings(bench_dlsched)
    set_target_properties(bench_dlsched PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
