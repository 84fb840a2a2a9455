# Run by qvx_add_test_batches after a test program is linked (cmake -P): lists the program's tests and
# writes OUT_FILE, the CTest tests that run them a suite (or a part of at most BATCH tests of a suite)
# at a time. Inputs: TEST_EXECUTABLE, TEST_TARGET, WORKING_DIR, BATCH, TIMEOUT, OUT_FILE.
execute_process(COMMAND ${TEST_EXECUTABLE} --gtest_list_tests
    WORKING_DIRECTORY ${WORKING_DIR}
    TIMEOUT 120
    RESULT_VARIABLE result
    OUTPUT_VARIABLE output
    ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "Listing the tests of ${TEST_EXECUTABLE} failed (${result}):\n${output}\n${errors}")
endif()

# The list: a suite line ("Suite." possibly followed by "  # TypeParam = ..."), then its tests, each
# indented by two spaces ("  Name" possibly followed by "  # GetParam() = ...").
string(REPLACE ";" "\\;" output "${output}")
string(REPLACE "\n" ";" lines "${output}")
set(suites "")
set(suite "")
foreach(line IN LISTS lines)
    string(REGEX REPLACE "  #.*$" "" line "${line}")
    if(line MATCHES "^  ([^ ].*)$")
        set(name "${CMAKE_MATCH_1}")
        if(suite STREQUAL "" OR name MATCHES "^DISABLED_" OR suite MATCHES "^DISABLED_")
            continue()
        endif()
        list(APPEND "tests_${suite}" "${suite}.${name}")
    elseif(line MATCHES "^([^ ].*)\\.$")
        set(suite "${CMAKE_MATCH_1}")
        list(APPEND suites "${suite}")
    endif()
endforeach()

set(text "")
foreach(suite IN LISTS suites)
    list(LENGTH "tests_${suite}" count)
    if(count EQUAL 0)
        continue()
    endif()
    # Parts of near-equal size, at most BATCH tests each.
    math(EXPR parts "(${count} + ${BATCH} - 1) / ${BATCH}")
    math(EXPR last_part "${parts} - 1")
    foreach(part RANGE ${last_part})
        math(EXPR first "${part} * ${count} / ${parts}")
        math(EXPR end "(${part} + 1) * ${count} / ${parts}")
        math(EXPR last "${end} - 1")
        if(parts EQUAL 1)
            set(name "${suite}")
            set(filter "${suite}.*")
        else()
            math(EXPR number "${part} + 1")
            set(name "${suite} (part ${number} of ${parts})")
            set(filter "")
            foreach(i RANGE ${first} ${last})
                list(GET "tests_${suite}" ${i} test)
                string(APPEND filter ":${test}")
            endforeach()
            string(SUBSTRING "${filter}" 1 -1 filter)
        endif()
        string(APPEND text
            "add_test([==[${name}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${filter}]==] --gtest_brief=1)\n"
            "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIR}]==] TIMEOUT ${TIMEOUT} LABELS ${TEST_TARGET})\n")
    endforeach()
endforeach()
file(WRITE "${OUT_FILE}" "${text}")
