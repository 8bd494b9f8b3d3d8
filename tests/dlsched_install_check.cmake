# Installs the build into a scratch prefix and builds two consumers of the
# installed queue: a C program through pkg-config dlsched, and a CMake
# project through find_package(melvo) and melvo::dlsched. Both bring their
# own time on air and link no libmelvo. Then the installed dlsched_queue
# example (EXAMPLE), which takes libmelvo's time on air, linked as the guide
# says: pkg-config --libs dlsched melvo.
#   cmake -DBUILD_DIR=... -DWORK=dir -DGENERATOR=... -DCC=... -DEXAMPLE=... -P dlsched_install_check.cmake
set(prefix ${WORK}/prefix)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

function(run what)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
    endif()
    set(run_out "${out}" PARENT_SCOPE)
endfunction()

run("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
# The queue is static, or shared beside libmelvo in a shared build.
if(NOT EXISTS ${prefix}/lib/libdlsched.a AND NOT EXISTS ${prefix}/lib/libdlsched.so)
    message(FATAL_ERROR "not installed: lib/libdlsched.a or lib/libdlsched.so")
endif()
foreach(f include/melvo/dlsched.h include/melvo/melvo_txpkt.h lib/pkgconfig/dlsched.pc)
    if(NOT EXISTS ${prefix}/${f})
        message(FATAL_ERROR "not installed: ${f}")
    endif()
endforeach()

file(WRITE ${WORK}/consumer.c [[
#include <dlsched.h>
#include <string.h>
uint32_t cnx_time_on_air(const cnx_tx_packet *packet) { (void)packet; return 10; }
int main(void)
{
    static jit_queue q;
    cnx_tx_packet p;
    memset(&p, 0, sizeof(p));
    p.count_us = 500000;
    jit_queue_init(&q);
    return jit_enqueue(&q, 0, &p, JIT_TYPE_TIMED) == JIT_OK && q.nodes[0].post_delay == 10000 ? 0 : 1;
}
]])

# pkg-config, from a copy of the prefix elsewhere: the file must be relocatable.
file(RENAME ${prefix} ${WORK}/moved)
set(ENV{PKG_CONFIG_PATH} ${WORK}/moved/lib/pkgconfig)
# A shared queue is found where the prefix went.
set(ENV{LD_LIBRARY_PATH} ${WORK}/moved/lib)
run("pkg-config" pkg-config --cflags --libs dlsched)
string(STRIP "${run_out}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
if(NOT flags MATCHES "-ldlsched;-lpthread")
    message(FATAL_ERROR "pkg-config dlsched: unexpected flags ${flags}")
endif()
run("compile with pkg-config" ${CC} -std=c11 -Wall -Wextra -o ${WORK}/consumer ${WORK}/consumer.c ${flags})
run("run the pkg-config consumer" ${WORK}/consumer)

# With libmelvo's time on air: both libraries, the queue first (a static
# libdlsched takes cnx_time_on_air from the libmelvo after it).
run("pkg-config" pkg-config --cflags --libs dlsched melvo)
string(STRIP "${run_out}" both)
separate_arguments(both UNIX_COMMAND "${both}")
run("compile the example with pkg-config dlsched melvo" ${CC} -std=c11 -Wall -Wextra -o ${WORK}/dlsched_queue ${EXAMPLE} ${both})
run("run the example" ${WORK}/dlsched_queue)
if(NOT run_out MATCHES "dlsched_queue: ")
    message(FATAL_ERROR "the dlsched_queue example printed:\n${run_out}")
endif()

file(WRITE ${WORK}/project/CMakeLists.txt [[
cmake_minimum_required(VERSION 3.25)
project(consumer LANGUAGES C)
find_package(melvo REQUIRED)
add_executable(consumer ../consumer.c)
target_link_libraries(consumer PRIVATE melvo::dlsched)
]])
run("configure the CMake consumer" ${CMAKE_COMMAND} -S ${WORK}/project -B ${WORK}/project/build
    -G ${GENERATOR} -DCMAKE_C_COMPILER=${CC} -DCMAKE_PREFIX_PATH=${WORK}/moved)
run("build the CMake consumer" ${CMAKE_COMMAND} --build ${WORK}/project/build)
run("run the CMake consumer" ${WORK}/project/build/consumer)
