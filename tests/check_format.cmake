# Fails when any C++ source differs from what clang-format makes of it.
file(GLOB_RECURSE sources
    ${SOURCE_DIR}/src/*.cpp ${SOURCE_DIR}/src/*.h
    ${SOURCE_DIR}/host/*.cpp ${SOURCE_DIR}/host/*.h
    ${SOURCE_DIR}/tools/*.cpp ${SOURCE_DIR}/tools/*.h
    ${SOURCE_DIR}/tests/*.cpp ${SOURCE_DIR}/tests/*.h
    ${SOURCE_DIR}/bench/*.cpp ${SOURCE_DIR}/bench/*.h)
execute_process(COMMAND ${CLANG_FORMAT} --dry-run --Werror ${sources}
    RESULT_VARIABLE result WORKING_DIRECTORY ${SOURCE_DIR})
if(NOT result EQUAL 0)
    message(FATAL_ERROR "clang-format: sources are not formatted (run ./dev.sh format)")
endif()
