# Builds the Debian packages of the source tree SOURCE_DIR for ARCH (cross
# built when it is not BUILD_ARCH) with dpkg-buildpackage, in a copy of the
# tree under WORK_DIR, and leaves the packages, .buildinfo and .changes in
# OUT_DIR. Without tests (DEB_BUILD_OPTIONS=nocheck): the CI's other jobs run
# them. MELVO_MAINTAINER in the environment names the packages' maintainer;
# CMAKE_BUILD_PARALLEL_LEVEL the build's processes (default: one per core).
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -DOUT_DIR=... -DVERSION=x.y.z
#         -DARCH=arm64 -DBUILD_ARCH=amd64 -P debbuild.cmake

# debian/changelog names the packages' version: it must be project()'s.
file(STRINGS ${SOURCE_DIR}/debian/changelog _first LIMIT_COUNT 1)
if(NOT _first MATCHES "^melvo \\(([^)]*)\\)")
    message(FATAL_ERROR "debian/changelog: no version in its first line: ${_first}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL VERSION)
    message(FATAL_ERROR "debian/changelog says ${CMAKE_MATCH_1}, the project is ${VERSION}: add a changelog entry (dch -v ${VERSION})")
endif()

# dpkg-buildpackage works in the source tree and writes beside it: a copy
# keeps the checkout clean and the results in the build directory.
set(_src ${WORK_DIR}/melvo-${VERSION})
file(REMOVE_RECURSE ${WORK_DIR} ${OUT_DIR})
file(MAKE_DIRECTORY ${_src} ${OUT_DIR})
file(GLOB _entries LIST_DIRECTORIES true RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*)
foreach(_e IN LISTS _entries)
    if(NOT _e MATCHES "^(\\.git|out|build|obj-.*)$")
        file(COPY ${SOURCE_DIR}/${_e} DESTINATION ${_src})
    endif()
endforeach()

set(_args -b -us -uc)
set(_profiles nocheck)
if(NOT ARCH STREQUAL BUILD_ARCH)
    list(APPEND _args --host-arch ${ARCH})
    list(APPEND _profiles cross)
endif()
list(JOIN _profiles "," _profiles)
list(APPEND _args --build-profiles=${_profiles})
if(DEFINED ENV{MELVO_MAINTAINER} AND NOT "$ENV{MELVO_MAINTAINER}" STREQUAL "")
    list(APPEND _args "--source-by=$ENV{MELVO_MAINTAINER}" "--changed-by=$ENV{MELVO_MAINTAINER}")
endif()
# debhelper builds with one process unless told otherwise.
if(DEFINED ENV{CMAKE_BUILD_PARALLEL_LEVEL} AND "$ENV{CMAKE_BUILD_PARALLEL_LEVEL}" MATCHES "^[1-9][0-9]*$")
    set(_parallel $ENV{CMAKE_BUILD_PARALLEL_LEVEL})
else()
    cmake_host_system_information(RESULT _parallel QUERY NUMBER_OF_LOGICAL_CORES)
endif()
message(STATUS "dpkg-buildpackage ${_args} in ${_src} (parallel=${_parallel})")
execute_process(COMMAND ${CMAKE_COMMAND} -E env "DEB_BUILD_OPTIONS=nocheck parallel=${_parallel}" dpkg-buildpackage ${_args}
    WORKING_DIRECTORY ${_src}
    RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "dpkg-buildpackage for ${ARCH} failed (${_rc})")
endif()

file(GLOB _made ${WORK_DIR}/*.deb ${WORK_DIR}/*.ddeb ${WORK_DIR}/*.buildinfo ${WORK_DIR}/*.changes)
file(COPY ${_made} DESTINATION ${OUT_DIR})
file(GLOB _debs RELATIVE ${OUT_DIR} ${OUT_DIR}/*.deb)
list(JOIN _debs "\n  " _debs)
message(STATUS "Debian packages in ${OUT_DIR}:\n  ${_debs}")
