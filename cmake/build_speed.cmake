# Build time on two cores, shared by the main build and the Windows cross-build.
#
# Unity builds compile each product library's sources in batches, so the headers every file
# shares (the standard library, nlohmann's json, fmt, date) are parsed and their templates
# instantiated once per batch rather than once per file. Precompiled headers do the parsing once
# per family of targets with the same command line (the product libraries; the test suites). The
# test suites are not batched: their files are many small programs whose helpers (fixtures,
# fakes, date shorthands) share names, and the precompiled header (GoogleTest, GoogleMock, json)
# is most of what batching would save. Both are plain CMake and work the same with gcc, clang
# (the strict POSIX build, the fuzz build) and mingw.
#
# Include after GoogleTest's own targets (strict and Windows builds), which stay as their project
# builds them.

option(ORVANTA_UNITY "Compile each target's sources in batches (unity build)" ON)
option(ORVANTA_PCH "Precompile the heavy third-party headers" ON)
if(ORVANTA_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)
endif()

# What the precompiled headers hold: the standard library and the third-party headers most files
# include (nlohmann's json through core/json.hpp, fmt, date through core/dates.hpp). Boost.Beast
# and Asio are left out: two files include them (the server's socket layer and the simulator),
# each compiled once, and every other file would pay for loading them. The strict build's libc++
# shim comes first, as on every other command line of that build.
set(ORVANTA_PCH_HEADERS
  $<$<BOOL:${ORVANTA_STRICT_POSIX}>:${CMAKE_CURRENT_LIST_DIR}/libcxx_glibc_shim.h>
  <algorithm> <array> <chrono> <cstdint> <functional> <map> <memory> <optional> <set>
  <string> <string_view> <unordered_map> <utility> <vector>
  <nlohmann/json.hpp> <fmt/format.h> <date/date.h>)

# Files of the product that cannot share a unity batch with the rest of their library: each
# repeats a helper name of another file's anonymous namespace (curl's one-time set-up in the two
# HTTP clients; NULL_JSON and day_number in the screener). Files with compile definitions of their
# own (identity.cpp, local_server.cpp, json.cpp, payload.cpp) are compiled alone by CMake anyway.
# Call from the folder whose targets compile them; `root` is the checkout.
function(orvanta_unity_exclusions root)
  set_source_files_properties(
    ${root}/src/core/http_curl.cpp
    ${root}/src/screener/screener.cpp
    PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# The product libraries share one precompiled header, built with the first and reused by the rest.
function(orvanta_product_pch first)
  if(ORVANTA_PCH)
    target_precompile_headers(${first} PRIVATE ${ORVANTA_PCH_HEADERS})
    foreach(lib ${ARGN})
      target_precompile_headers(${lib} REUSE_FROM ${first})
    endforeach()
  endif()
endfunction()
