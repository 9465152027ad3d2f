# Warnings, sanitizers and helpers shared by every target of the project.

add_library(kst_options INTERFACE)
target_compile_options(kst_options INTERFACE -Wall -Wextra -Wpedantic)
if(KST_WARNINGS_AS_ERRORS)
  target_compile_options(kst_options INTERFACE -Werror)
endif()
if(KST_SANITIZE)
  target_compile_options(kst_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(kst_options INTERFACE -fsanitize=address,undefined)
endif()

# kst_library(name SOURCES ... PUBLIC_LIBS ... PRIVATE_LIBS ...)
# One static library per top folder; its folder is the include root for its users.
function(kst_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/..)
  target_link_libraries(${name} PUBLIC kst_options ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
endfunction()

# kst_test(name SOURCES ... LIBS ...)
# One GoogleTest binary; its tests are listed at test time so the build never runs them.
function(kst_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE kst_options kst_test_support ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "KESTROVIA_RESOURCE_DIR=${KST_BUILD_RESOURCE_DIR}" TIMEOUT 300)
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

# kst_folder_test(name LIBS ...): one test binary of every *Test.cpp in the calling folder.
function(kst_folder_test name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*Test.cpp)
  if(sources)
    kst_test(${name} SOURCES ${sources} LIBS ${ARG_LIBS})
  endif()
endfunction()
