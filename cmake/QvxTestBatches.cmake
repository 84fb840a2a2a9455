# qvx_add_test_batches(<target> [BATCH <n>] [TIMEOUT <seconds>])
# Registers a GoogleTest program's tests with CTest a suite at a time: each CTest test runs one
# suite (a suite of more than <n> tests is cut into parts of at most <n>) in one process. Starting a
# sanitizer-built test program costs about half a CPU-second (relocations, the sanitizer's own set-up
# and its leak check at exit), more than most unit tests themselves, so a process per test cost
# about as much as the tests did. The tests are listed after every link (as gtest_discover_tests
# does); the list is read by CTest from <target>_batches.cmake in the current binary folder.
# A batch passes when every test in it passes; a skipped test passes within its batch.
function(qvx_add_test_batches target)
    cmake_parse_arguments(ARG "" "BATCH;TIMEOUT" "" ${ARGN})
    if(NOT ARG_BATCH)
        set(ARG_BATCH 10)
    endif()
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 900)
    endif()
    set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_batches.cmake)
    set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_batches_include.cmake)
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${CMAKE_COMMAND} -D TEST_EXECUTABLE=$<TARGET_FILE:${target}> -D TEST_TARGET=${target}
                -D WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR} -D BATCH=${ARG_BATCH} -D TIMEOUT=${ARG_TIMEOUT}
                -D OUT_FILE=${list_file} -P ${PROJECT_SOURCE_DIR}/cmake/QvxTestBatchesList.cmake
        BYPRODUCTS ${list_file}
        VERBATIM)
    file(WRITE ${include_file}
        "if(EXISTS \"${list_file}\")\n"
        "    include(\"${list_file}\")\n"
        "else()\n"
        "    add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
        "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
