# drelmon_add_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>] [TIMEOUT <s>]
#                  [WRAPPER <command...>])
# One Qt Test executable, registered with ctest, run under Qt's offscreen platform; or, with
# WRAPPER, run by that command (given the executable as its last argument), which sets up the
# platform it runs on.
function(drelmon_add_test name)
    cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;WRAPPER" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE Qt6::Test ${T_LIBS})
    add_test(NAME ${name} COMMAND ${T_WRAPPER} $<TARGET_FILE:${name}>)
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    # Every test has a configuration folder of its own, so that the window never reads or
    # writes the user's saved messages; tests that look at the file set one of their own too.
    set(env "QT_QPA_PLATFORM=offscreen" "XDG_CONFIG_HOME=${CMAKE_CURRENT_BINARY_DIR}/config-${name}")
    if(DRELMON_SANITIZE)
        list(APPEND env "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1"
                        "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
                        "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp")
    endif()
    if(DRELMON_TSAN)
        # Qt is not built with ThreadSanitizer: accesses that Qt's own code makes through the
        # interceptors (its thread pool, its image work) are ignored, and the file names the
        # Qt-internal hand-off bookkeeping that our code drives.
        list(APPEND env "TSAN_OPTIONS=halt_on_error=0:ignore_noninstrumented_modules=1:suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp")
    endif()
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}" TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()
