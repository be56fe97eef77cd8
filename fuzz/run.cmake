# Builds the fuzz targets (clang, libFuzzer, address and undefined-behaviour sanitisers)
# and runs each for SECONDS seconds on its corpus: the seeds in fuzz/corpus/<target> and
# what earlier runs found, kept in BUILD_DIR/corpus/<target>. A crash, a sanitiser report
# or a broken property fails the run; the input is left in BUILD_DIR/artifacts.
#   cmake -DSOURCE_DIR=<repo> -DBUILD_DIR=<dir> [-DSECONDS=10] [-DTARGETS=fuzz_html;…]
#         -P fuzz/run.cmake
if(NOT SECONDS)
    set(SECONDS 10)
endif()
if(NOT TARGETS)
    set(TARGETS fuzz_imap_parser fuzz_mime fuzz_html fuzz_utf7 fuzz_binary_cache)
endif()
find_program(CLANGXX NAMES clang++-14 clang++ REQUIRED)
find_program(CLANG NAMES clang-14 clang REQUIRED)
if(NOT EXISTS ${BUILD_DIR}/build.ninja)
    execute_process(
        COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/fuzz -B ${BUILD_DIR} -G Ninja
                -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=${CLANGXX}
                -DCMAKE_C_COMPILER=${CLANG}
        RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "configuring the fuzz targets failed")
    endif()
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${TARGETS}
    RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "building the fuzz targets failed")
endif()
file(MAKE_DIRECTORY ${BUILD_DIR}/artifacts)
foreach(target ${TARGETS})
    file(MAKE_DIRECTORY ${BUILD_DIR}/corpus/${target})
    message(STATUS "${target}: ${SECONDS} s")
    execute_process(
        COMMAND ${BUILD_DIR}/${target} -max_total_time=${SECONDS} -timeout=30
                -rss_limit_mb=2048 -print_final_stats=1
                -artifact_prefix=${BUILD_DIR}/artifacts/${target}-
                ${BUILD_DIR}/corpus/${target} ${SOURCE_DIR}/fuzz/corpus/${target}
        RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "${target} found a fault (input in ${BUILD_DIR}/artifacts)")
    endif()
endforeach()
