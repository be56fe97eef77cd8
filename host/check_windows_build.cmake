# Compiles the host's Windows-only sources (win/*.cpp) and the platform-independent
# start-up code with the mingw-w64 cross compiler, so that they keep compiling although
# the program is built and tested on Linux. Compile only: nothing is linked.
find_program(MINGW_CXX NAMES x86_64-w64-mingw32-g++ x86_64-w64-mingw32-g++-posix)
if(NOT MINGW_CXX)
    message(FATAL_ERROR "x86_64-w64-mingw32-g++ not found (Debian package g++-mingw-w64-x86-64)")
endif()
file(GLOB sources ${SOURCE_DIR}/host/win/*.cpp)
list(APPEND sources ${SOURCE_DIR}/host/host_platform.cpp)
file(MAKE_DIRECTORY ${OUT_DIR})
set(failed "")
foreach(source ${sources})
    get_filename_component(name ${source} NAME_WE)
    execute_process(
        COMMAND ${MINGW_CXX} -std=c++20 -Wall -Wextra -Wpedantic -Werror
                -DUNICODE -D_UNICODE -I${SOURCE_DIR}/host -c ${source} -o ${OUT_DIR}/${name}.obj
        RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        list(APPEND failed ${source})
    endif()
endforeach()
if(failed)
    message(FATAL_ERROR "Windows host sources do not compile: ${failed}")
endif()
list(LENGTH sources count)
message(STATUS "compiled ${count} Windows host sources")
