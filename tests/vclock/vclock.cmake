target_sources(${TEST_BINARY} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/vc_test_util.cc)
ferrowd_add_tests(${TEST_BINARY} vclock.storage "VcStorage*:VcIdList*:VcAlloc*" vclock)
ferrowd_add_tests(${TEST_BINARY} vclock.compare "VcUpdate*:VcLookup*:VcCompare*" vclock)
ferrowd_add_tests(${TEST_BINARY} vclock.merge "VcFilter*:VcMinMax*" vclock)
ferrowd_add_tests(${TEST_BINARY} vclock.text "VcText*:VcPrintf*" vclock)

# The shared library exports exactly its interface (tests/vclock/exports.txt).
add_test(NAME vclock.exports
         COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DLIBRARY=$<TARGET_FILE:tallyclock>
                 -DEXPECTED=${CMAKE_CURRENT_LIST_DIR}/exports.txt
                 -P ${CMAKE_CURRENT_LIST_DIR}/scripts/check_exports.cmake)
set_tests_properties(vclock.exports PROPERTIES LABELS vclock TIMEOUT 60)
