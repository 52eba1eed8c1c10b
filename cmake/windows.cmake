# SPDX-License-Identifier: MIT
# The Windows build, cross-built with MinGW-w64 (cmake/mingw-w64-x86_64.cmake):
# crstrip.exe from the same converter, its Windows layer
# (src/*_windows.*), its version information, the converter's tests and
# the program's, run under Wine, and the ZIP package. crstrip-tree, the
# manual pages, the benchmarks and the tests that need POSIX calls are
# not built here.
enable_language(RC)

# The checks of the stack protector and of fortified calls are libssp's.
target_link_libraries(crstrip_hardening INTERFACE ssp)

add_library(crstrip_convert STATIC src/convert.cpp)
target_include_directories(crstrip_convert PUBLIC src)
target_compile_features(crstrip_convert PUBLIC cxx_std_17)
target_link_libraries(crstrip_convert PRIVATE crstrip_warnings crstrip_hardening)
# Windows keeps the stack aligned to 16 bytes only, and GCC does not
# realign it for AVX values it spills there, with moves that fault unless
# aligned to 32 or 64: all such moves are assembled as unaligned ones,
# which cost the same on CPUs with AVX.
target_compile_options(crstrip_convert PRIVATE -Wa,-muse-unaligned-vector-move)

configure_file(src/crstrip_windows.rc.in crstrip_windows.rc @ONLY)
add_executable(crstrip src/crstrip_windows.cpp src/handle_streambuf_windows.cpp
                       ${PROJECT_BINARY_DIR}/crstrip_windows.rc)
# Windows 10's calls (FileIdInfo, CancelSynchronousIo), the wide ones by
# default; wmain.
target_compile_definitions(crstrip PRIVATE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00 UNICODE
                                           _UNICODE)
target_link_libraries(crstrip PRIVATE crstrip_convert crstrip_warnings crstrip_hardening)
# Everything but the system's DLLs linked in: the C++ runtime, libgcc,
# libwinpthread and libssp.
target_link_options(crstrip PRIVATE -municode -static)

set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME crstrip)
# For Windows users the text files end their lines in CR LF.
configure_file(LICENSE LICENSE.txt NEWLINE_STYLE CRLF)
configure_file(packaging/README-windows.txt README.txt NEWLINE_STYLE CRLF)
install(TARGETS crstrip RUNTIME DESTINATION .)
install(FILES ${PROJECT_BINARY_DIR}/LICENSE.txt ${PROJECT_BINARY_DIR}/README.txt DESTINATION .)
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME crstrip)
set(CPACK_PACKAGE_VENDOR "The crstrip developers")
set(CPACK_PACKAGE_FILE_NAME "crstrip-${PROJECT_VERSION}-win64")
set(CPACK_STRIP_FILES ON)
include(CPack)

include(CTest)
if(NOT BUILD_TESTING)
    return()
endif()

# Windows programs run under Wine, in a Wine prefix of the build's own,
# made at their first run: no display, no Wine messages.
find_program(CRSTRIP_WINE wine)
find_program(CRSTRIP_WINEBOOT wineboot)
if(NOT CRSTRIP_WINE OR NOT CRSTRIP_WINEBOOT)
    set(skipped "wine (skipped: no wine, wineboot (Debian: wine64, wine))")
    add_test(NAME "${skipped}" COMMAND sh -c "exit 77")
    set_tests_properties("${skipped}" PROPERTIES SKIP_RETURN_CODE 77)
    return()
endif()
set(CRSTRIP_WINEPREFIX ${PROJECT_BINARY_DIR}/wineprefix)
configure_file(cmake/wine_run.sh.in wine_run @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_BINARY_DIR}/wine_run)
endif()

# GoogleTest built from its sources with the cross compiler, unless one
# for Windows is found.
find_package(GTest QUIET)
set(CRSTRIP_GOOGLETEST_SOURCE /usr/src/googletest/googletest CACHE PATH
    "GoogleTest's sources, built for Windows when no GoogleTest for it is found")
if(NOT GTest_FOUND AND EXISTS ${CRSTRIP_GOOGLETEST_SOURCE}/CMakeLists.txt)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(${CRSTRIP_GOOGLETEST_SOURCE} googletest EXCLUDE_FROM_ALL)
endif()

# The tests' stand-ins for the POSIX memory calls (tests/windows/include).
set(posix_stand_ins ${PROJECT_SOURCE_DIR}/tests/windows/include)
if(TARGET GTest::gtest_main)
    include(GoogleTest)
    add_executable(convert_test tests/convert_test.cpp)
    target_include_directories(convert_test SYSTEM PRIVATE ${posix_stand_ins})
    target_link_libraries(convert_test PRIVATE crstrip_convert crstrip_warnings GTest::gtest_main)
    target_link_options(convert_test PRIVATE -static)
    # Listed when the tests run, so that building needs no Wine.
    gtest_discover_tests(convert_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120)
else()
    add_test(NAME "googletest (skipped: no GoogleTest sources (Debian: googletest))" COMMAND sh -c "exit 77")
    set_tests_properties("googletest (skipped: no GoogleTest sources (Debian: googletest))"
                         PROPERTIES SKIP_RETURN_CODE 77)
endif()

add_executable(convert_fuzz_replay tests/fuzz/replay.cpp tests/fuzz/convert_fuzz.cpp)
target_include_directories(convert_fuzz_replay PRIVATE tests)
target_link_libraries(convert_fuzz_replay PRIVATE crstrip_convert crstrip_warnings)
target_link_options(convert_fuzz_replay PRIVATE -static)
add_test(NAME convert_fuzz_corpus COMMAND convert_fuzz_replay ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus)

# crstrip.exe run as users run it, its output held against that of
# crstrip built for this machine (CRSTRIP_HOST_CRSTRIP, e.g. build/crstrip),
# and the package.
set(CRSTRIP_HOST_CRSTRIP "" CACHE FILEPATH "crstrip built for the build machine, to compare with")
set(windows_test ${PROJECT_SOURCE_DIR}/tests/windows/windows_test.sh)
if(CRSTRIP_HOST_CRSTRIP)
    add_test(NAME windows_program
             COMMAND bash ${windows_test} program $<TARGET_FILE:crstrip> ${CRSTRIP_HOST_CRSTRIP}
                     ${PROJECT_BINARY_DIR}/wine_run ${PROJECT_SOURCE_DIR})
    set_tests_properties(windows_program PROPERTIES TIMEOUT 600)
else()
    add_test(NAME "windows_program (skipped: no CRSTRIP_HOST_CRSTRIP to compare with)" COMMAND sh -c "exit 77")
    set_tests_properties("windows_program (skipped: no CRSTRIP_HOST_CRSTRIP to compare with)"
                         PROPERTIES SKIP_RETURN_CODE 77)
endif()
find_program(CRSTRIP_OBJDUMP x86_64-w64-mingw32-objdump)
add_test(NAME windows_package
         COMMAND bash ${windows_test} package $<TARGET_FILE:crstrip> ${CRSTRIP_OBJDUMP}
                 ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR} ${PROJECT_VERSION})
set_tests_properties(windows_package PROPERTIES ENVIRONMENT "CPACK=${CMAKE_CPACK_COMMAND};CMAKE=${CMAKE_COMMAND}")
