# The downlink queue: its own static library, linked by forwarding programs.
add_library(dlsched STATIC src/dlsched.cpp)
add_library(melvo::dlsched ALIAS dlsched)
target_include_directories(dlsched PUBLIC
    $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/inc>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/melvo>)
target_link_libraries(dlsched PUBLIC Threads::Threads)
melvo_warnings(dlsched)
