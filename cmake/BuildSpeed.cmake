# Build time: precompiled headers for the heavy third-party headers, and a faster linker.

option(TAVL_PCH "Precompile the Boost.Asio, OpenSSL, spdlog, fmt and JSON headers for the library" ON)
option(TAVL_UNITY "Compile the library in batches of units (a unity build): about half the CPU time from scratch, more per changed unit" OFF)
set(TAVL_UNITY_BATCH 8 CACHE STRING "Units per batch of the library's unity build")
set(TAVL_UNITY_JOBS 0 CACHE STRING
    "Compile jobs the unity build is cut for: two batches per job, of at least TAVL_UNITY_BATCH units (0: batches of TAVL_UNITY_BATCH)")
set(TAVL_LINKER "auto" CACHE STRING "Linker for -fuse-ld (lld, gold, bfd), or auto: lld when installed")

# Headers that most units include directly or through the project's own headers. A unit still includes
# what it uses, so the build stays correct with -DTAVL_PCH=OFF.
set(TAVL_PCH_HEADERS
    <algorithm> <atomic> <chrono> <cstdint> <deque> <filesystem> <functional> <map> <memory> <mutex>
    <optional> <set> <sstream> <string> <string_view> <thread> <unordered_map> <utility> <vector>
    <boost/asio/bind_executor.hpp> <boost/asio/buffer.hpp> <boost/asio/dispatch.hpp>
    <boost/asio/executor_work_guard.hpp> <boost/asio/io_context.hpp> <boost/asio/io_context_strand.hpp>
    <boost/asio/ip/tcp.hpp> <boost/asio/post.hpp> <boost/asio/read.hpp> <boost/asio/ssl/context.hpp>
    <boost/asio/ssl/stream.hpp> <boost/asio/steady_timer.hpp> <boost/asio/write.hpp>
    <boost/algorithm/string/predicate.hpp>
    <openssl/ssl.h>
    <fmt/format.h> <spdlog/spdlog.h> <nlohmann/json.hpp>)
# The test executables' header: the same, with GoogleTest and the further headers many test units include.
# Only test units that compile one by one in a Debug build use it (the sanitizer build's, a third less time):
# a batch parses these headers once anyway and builds no faster with it, and in an optimised build g++ 12
# reports false -Warray-bounds findings with it (JSONInputTest.cpp).
set(TAVL_TEST_PCH_HEADERS ${TAVL_PCH_HEADERS}
    <array> <cstring> <fstream> <future> <list> <regex> <shared_mutex> <span>
    <boost/asio/posix/stream_descriptor.hpp> <spdlog/sinks/base_sink.h> <openssl/evp.h> <openssl/x509.h>
    <gtest/gtest.h> <gmock/gmock.h>)

# ccache caches units built with a precompiled header only when told that the header's defines and
# __TIME__ may be ignored (the header above uses neither).
if(TAVL_PCH AND CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
    set(CMAKE_CXX_COMPILER_LAUNCHER
        "${CMAKE_COMMAND}" -E env CCACHE_SLOPPINESS=pch_defines,time_macros ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()

# tavl_precompile(<target> [REUSE_FROM <target>]): the header set above; REUSE_FROM shares an existing
# target's header when both compile with the same flags.
function(tavl_precompile target)
    if(NOT TAVL_PCH)
        return()
    endif()
    cmake_parse_arguments(P "" "REUSE_FROM" "" ${ARGN})
    if(P_REUSE_FROM)
        target_precompile_headers(${target} REUSE_FROM ${P_REUSE_FROM})
    else()
        target_precompile_headers(${target} PRIVATE ${TAVL_PCH_HEADERS})
    endif()
endfunction()

# tavl_precompile_tests(<target>): the test header for a test executable, in a Debug build without batches.
# The first one compiles it and the others reuse it, since every test executable compiles with the same
# flags.
function(tavl_precompile_tests target)
    if(NOT TAVL_PCH OR TAVL_UNITY OR NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
        return()
    endif()
    get_property(first GLOBAL PROPERTY TAVL_TEST_PCH_TARGET)
    if(first)
        target_precompile_headers(${target} REUSE_FROM ${first})
    else()
        target_precompile_headers(${target} PRIVATE ${TAVL_TEST_PCH_HEADERS})
        set_property(GLOBAL PROPERTY TAVL_TEST_PCH_TARGET ${target})
    endif()
endfunction()

# tavl_unity(<target>): the target's units compile in batches when TAVL_UNITY is on. Each unit still
# includes what it uses and keeps its file-local names distinct from every other unit's, since the batching
# depends on the job count; the sanitizer build, which CI runs without batches, checks the first. With
# TAVL_UNITY_JOBS, there are two batches per job, never smaller than TAVL_UNITY_BATCH: on few cores, larger
# batches compile the code of the shared headers fewer times, and the lighter early batches fill in beside
# the heavier later ones, which the build starts first.
function(tavl_unity target)
    if(NOT TAVL_UNITY)
        return()
    endif()
    set(batch ${TAVL_UNITY_BATCH})
    if(TAVL_UNITY_JOBS GREATER 0)
        get_target_property(sources ${target} SOURCES)
        list(LENGTH sources count)
        math(EXPR perBatch "(${count} + 2 * ${TAVL_UNITY_JOBS} - 1) / (2 * ${TAVL_UNITY_JOBS})")
        if(perBatch GREATER batch)
            set(batch ${perBatch})
        endif()
    endif()
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
endfunction()

if(TAVL_LINKER STREQUAL "auto")
    find_program(TAVL_LLD ld.lld)
    if(TAVL_LLD)
        set(tavl_linker lld)
    endif()
elseif(NOT TAVL_LINKER STREQUAL "bfd")
    set(tavl_linker ${TAVL_LINKER})
endif()
if(tavl_linker)
    include(CheckLinkerFlag)
    check_linker_flag(CXX "-fuse-ld=${tavl_linker}" TAVL_HAS_LINKER_${tavl_linker})
    if(TAVL_HAS_LINKER_${tavl_linker})
        add_link_options("-fuse-ld=${tavl_linker}")
    elseif(NOT TAVL_LINKER STREQUAL "auto")
        message(FATAL_ERROR "TAVL_LINKER=${TAVL_LINKER}: the compiler cannot link with it")
    endif()
endif()
