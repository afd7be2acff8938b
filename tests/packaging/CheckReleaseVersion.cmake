# Fails when the newest release listed in the AppStream metainfo is not the version the
# build is producing, so that a version bump cannot ship with stale release notes.
# Usage: cmake -DMETAINFO=<file> -DVERSION=<x.y.z> -P CheckReleaseVersion.cmake
file(READ "${METAINFO}" text)
if(NOT text MATCHES "<release[ \t\r\n]+version=\"([^\"]+)\"")
    message(FATAL_ERROR "${METAINFO} lists no release; expected ${VERSION}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL VERSION)
    message(FATAL_ERROR
        "newest release in ${METAINFO} is ${CMAKE_MATCH_1}, but the project version is ${VERSION}")
endif()
