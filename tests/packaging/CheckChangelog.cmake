# Fails when the newest entry of the Debian changelog is not the version the build is producing,
# or not dated on the day the AppStream metainfo gives for that release, so that a version bump
# cannot ship without its changelog entry. With DPKG_PARSECHANGELOG, dpkg's own parser must read
# the same version, which also checks the entry's format.
# Usage: cmake -DCHANGELOG=<file> -DMETAINFO=<file> -DVERSION=<x.y.z>
#              [-DDPKG_PARSECHANGELOG=<program>] -P CheckChangelog.cmake
cmake_minimum_required(VERSION 3.25)
file(STRINGS "${CHANGELOG}" lines)
list(GET lines 0 first)
if(NOT first MATCHES "^drelmon \\(([^)]+)\\) [a-z-]+; urgency=[a-z]+$")
    message(FATAL_ERROR "${CHANGELOG}: the first line is not a Debian changelog header: ${first}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL VERSION)
    message(FATAL_ERROR
        "newest entry in ${CHANGELOG} is ${CMAKE_MATCH_1}, but the project version is ${VERSION}")
endif()

# The trailer line of the newest entry: " -- name <address>  Tue, 22 Dec 2026 12:00:00 +0000".
set(trailer "")
foreach(line IN LISTS lines)
    if(line MATCHES "^ -- ")
        set(trailer "${line}")
        break()
    endif()
endforeach()
if(NOT trailer MATCHES "^ -- [^<]+<[^>]+>  [A-Z][a-z][a-z], ([0-9][0-9]?) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) [0-9][0-9]:[0-9][0-9]:[0-9][0-9] [+-][0-9][0-9][0-9][0-9]$")
    message(FATAL_ERROR "${CHANGELOG}: the newest entry has no valid trailer line: ${trailer}")
endif()
set(day ${CMAKE_MATCH_1})
set(month_name ${CMAKE_MATCH_2})
set(year ${CMAKE_MATCH_3})
set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND months ${month_name} month)
if(month LESS 0)
    message(FATAL_ERROR "${CHANGELOG}: no such month: ${month_name}")
endif()
math(EXPR month "${month} + 1")
string(LENGTH "${day}" day_digits)
if(day_digits EQUAL 1)
    set(day "0${day}")
endif()
if(month LESS 10)
    set(month "0${month}")
endif()
set(date "${year}-${month}-${day}")

file(READ "${METAINFO}" metainfo)
if(NOT metainfo MATCHES "<release[ \t\r\n]+version=\"${VERSION}\"[ \t\r\n]+date=\"([0-9-]+)\"")
    message(FATAL_ERROR "${METAINFO} lists no dated release ${VERSION}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL date)
    message(FATAL_ERROR
        "${CHANGELOG} dates ${VERSION} ${date}, but ${METAINFO} dates it ${CMAKE_MATCH_1}")
endif()

if(DPKG_PARSECHANGELOG)
    execute_process(COMMAND ${DPKG_PARSECHANGELOG} -l "${CHANGELOG}" -S Version
                    OUTPUT_VARIABLE parsed OUTPUT_STRIP_TRAILING_WHITESPACE
                    ERROR_VARIABLE complaints RESULT_VARIABLE status)
    if(NOT status EQUAL 0 OR NOT complaints STREQUAL "" OR NOT parsed STREQUAL VERSION)
        message(FATAL_ERROR "dpkg-parsechangelog reads ${CHANGELOG} as version '${parsed}' "
                            "(status ${status}): ${complaints}")
    endif()
endif()
