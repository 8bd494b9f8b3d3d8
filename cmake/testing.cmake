include(GoogleTest)

# melvo_add_gtest(NAME n SOURCES s... [LIBS l...] [LABELS l...])
# A GoogleTest suite; each TEST becomes its own ctest test (and process), so a
# suite that starts a virtual board gets a fresh one per test.
function(melvo_add_gtest)
    cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
    if(NOT GTest_FOUND)
        return()
    endif()
    add_executable(${T_NAME} ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
    set_target_properties(${T_NAME} PROPERTIES ENABLE_EXPORTS ON)
    melvo_warnings(${T_NAME})
    # The labels travel through gtest_discover_tests as one word: keep the
    # list's separators escaped, or each label becomes a property name.
    string(REPLACE ";" "\\;" labels "${T_LABELS}")
    gtest_discover_tests(${T_NAME}
        DISCOVERY_TIMEOUT 60
        PROPERTIES LABELS "${labels}" TIMEOUT 120)
endfunction()
