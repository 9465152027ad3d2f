# Warnings, sanitizers and helpers shared by every target of the project.

add_library(kst_options INTERFACE)
target_compile_options(kst_options INTERFACE -Wall -Wextra -Wpedantic)
if(KST_WARNINGS_AS_ERRORS)
  target_compile_options(kst_options INTERFACE -Werror)
endif()
if(KST_SANITIZE)
  # Stack use after return is looked for only when ASAN_OPTIONS asks for it,
  # which ours never do; its instrumentation would still add a check to every
  # function with a local on its stack, a tenth of each file's compile time.
  target_compile_options(kst_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
    $<$<CXX_COMPILER_ID:Clang>:-fsanitize-address-use-after-return=never>)
  target_link_options(kst_options INTERFACE -fsanitize=address,undefined)
endif()
# Coverage for libFuzzer in the libraries' objects and the fuzz targets, so
# the tests and the fuzz targets share one build; only the fuzz targets link
# libFuzzer's main. The tests' and the application's own code goes without:
# its comparisons would each call into the runtime for no fuzzer.
add_library(kst_fuzz_coverage INTERFACE)
if(KST_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "KST_BUILD_FUZZ needs clang (libFuzzer)")
  endif()
  target_compile_options(kst_fuzz_coverage INTERFACE -fsanitize=fuzzer-no-link)
  target_link_options(kst_options INTERFACE -fsanitize=fuzzer-no-link)
endif()

include(KstPch)

# kst_library(name SOURCES ... PUBLIC_LIBS ... PRIVATE_LIBS ... [OWN_PCH])
# One static library per top folder; its folder is the include root for its users.
# It shares the libraries' precompiled header, or with OWN_PCH (flags of its
# own, such as -pthread from a package) builds one for itself.
function(kst_library name)
  cmake_parse_arguments(ARG "OWN_PCH" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/..)
  target_link_libraries(${name} PUBLIC kst_options ${ARG_PUBLIC_LIBS}
    PRIVATE kst_fuzz_coverage ${ARG_PRIVATE_LIBS})
  if(ARG_OWN_PCH)
    kst_own_pch(${name} HEADERS ${KST_PCH_STD} ${KST_PCH_OUTSIDE})
  else()
    kst_use_pch(kst_pch_libs ${name})
  endif()
endfunction()

# What a test costs ctest: scripts/test runs ctest with two slots per core, as
# most tests wait on sockets and timers far more than they compute. The slots
# follow the CPU a test uses, not how long it runs: one that starts private
# servers (network namespaces with renderers, X, sound, the panel, a session
# streaming to a renderer) and keeps up to a core busy takes KST_COST_SERVERS;
# one that keeps more than a core busy takes KST_COST_APP and so runs alone on
# two cores: `ctest -j` never overloads the machine.
# The same number is the test's COST: a fresh clone has no times of earlier
# runs, and ctest then starts the heavy tests first instead of ending on one.
set(KST_COST_SERVERS 2)
set(KST_COST_APP 4)

# Under CI=true a skipped test fails, also one GoogleTest skips on its own (a
# suite whose set-up failed): ctest would count that as skipped, not failed.
set(KST_SKIP_PROPERTIES)
if("$ENV{CI}" STREQUAL "true")
  set(KST_SKIP_PROPERTIES
    SKIP_REGULAR_EXPRESSION "^never skipped under CI$" FAIL_REGULAR_EXPRESSION "[[]  SKIPPED []]")
endif()

# kst_test(name SOURCES ... LIBS ... [COST slots] [RUN_SECONDS s])
# One GoogleTest binary; its tests are listed at test time so the build never runs them.
# RUN_SECONDS: each test runs that long by design (a session of minutes). Its
# ctest COST is then those seconds, ctest's own unit for the times of earlier
# runs, so a fresh clone starts it before every short test; its time-out is
# that plus the usual 300 s.
function(kst_test name)
  cmake_parse_arguments(ARG "" "COST;RUN_SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_COST)
    set(ARG_COST 1)
  endif()
  set(start_cost ${ARG_COST})
  set(timeout 300)
  if(ARG_RUN_SECONDS)
    set(start_cost ${ARG_RUN_SECONDS})
    math(EXPR timeout "${ARG_RUN_SECONDS} + 300")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE kst_options kst_test_support ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  kst_use_pch(kst_pch_tests ${name})
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${KST_SKIP_PROPERTIES}
      ENVIRONMENT "KESTROVIA_RESOURCE_DIR=${KST_BUILD_RESOURCE_DIR}" TIMEOUT ${timeout}
      PROCESSORS ${ARG_COST} COST ${start_cost})
endfunction()

# kst_folder_library(name PUBLIC_LIBS ... PRIVATE_LIBS ...)
# A library of every .cpp below the calling folder, so that parallel work in
# one folder never fights over a source list. Until the folder has sources it
# is an interface library that only carries its links.
function(kst_folder_library name)
  cmake_parse_arguments(ARG "" "" "PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    kst_library(${name} SOURCES ${sources} PUBLIC_LIBS ${ARG_PUBLIC_LIBS} PRIVATE_LIBS ${ARG_PRIVATE_LIBS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/..)
    target_link_libraries(${name} INTERFACE kst_options ${ARG_PUBLIC_LIBS} ${ARG_PRIVATE_LIBS})
  endif()
endfunction()

# kst_folder_test(name LIBS ... [COST slots] [RUN_SECONDS s]): one test binary of every
# *Test.cpp in the calling folder.
function(kst_folder_test name)
  cmake_parse_arguments(ARG "" "COST;RUN_SECONDS" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*Test.cpp)
  if(sources)
    kst_test(${name} SOURCES ${sources} LIBS ${ARG_LIBS} COST ${ARG_COST}
      RUN_SECONDS ${ARG_RUN_SECONDS})
  endif()
endfunction()
