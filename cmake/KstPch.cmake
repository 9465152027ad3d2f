# Precompiled headers. Parsing the standard library, Boost.Asio/Beast,
# nlohmann/json, GoogleTest and Qt is most of a cold build's time; each family
# of targets parses them once, into one header that its targets share
# (REUSE_FROM). Clang takes a shared header only where it was built with the
# same language options and no macro the user lacks, so the families follow
# the flags: the libraries and tools, the test programs (GoogleTest's and the
# test support's definitions), the Qt application (-fPIC and Qt's
# definitions) and its tests. Only outside headers go in: a change to one of
# ours never rebuilds a family's header. On by default with clang (the asan
# preset, which CI builds); the gcc builds have not been tried with them.
set(kst_pch_default OFF)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(kst_pch_default ON)
endif()
option(KST_PRECOMPILE_HEADERS "Precompile the outside headers (one header per family of targets)"
  ${kst_pch_default})

set(KST_PCH_STD
  <algorithm> <any> <array> <atomic> <cctype> <cerrno> <charconv> <chrono> <cmath>
  <condition_variable> <cstddef> <cstdint> <cstdio> <cstdlib> <cstring> <deque>
  <fstream> <functional> <future> <limits> <list> <map> <memory> <mutex> <optional> <set>
  <span> <sstream> <stdexcept> <string> <string_view> <thread> <unordered_map> <utility>
  <variant> <vector>)
set(KST_PCH_OUTSIDE
  <nlohmann/json.hpp>
  <boost/asio/io_context.hpp> <boost/asio/executor_work_guard.hpp> <boost/asio/post.hpp>
  <boost/asio/strand.hpp> <boost/asio/steady_timer.hpp> <boost/asio/ip/tcp.hpp>
  <boost/asio/ip/udp.hpp> <boost/asio/ssl.hpp>
  <boost/beast/core.hpp> <boost/beast/http.hpp> <boost/beast/websocket.hpp>
  <boost/beast/ssl.hpp> <boost/beast/websocket/ssl.hpp>)
# Not Boost.URL nor <filesystem>: their inline code names functions their
# libraries do not export, and the header's code (CODEGEN) holds every inline function.
# Qt last: its keyword macros (signals, slots, emit) stay out of Boost's headers.
set(KST_PCH_QT
  <QObject> <QString> <QStringList> <QVariant> <QPointer> <QCoreApplication> <QMetaObject> <QUrl>
  <QTimer> <QThread> <QFile> <QRect> <QSize> <QColor> <QImage> <QGuiApplication>
  <QDesktopServices> <QQmlEngine> <QQmlContext> <QQuickItem> <QQuickView> <QQuickWindow>)
set(KST_PCH_GTEST <gtest/gtest.h>)

# Clang stamps a header with its build time unless told not to; ccache then
# could never match it (see the launcher in CMakePresets.json).
set(kst_pch_options)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(kst_pch_options "SHELL:-Xclang -fno-pch-timestamp")
  # Users name the header alone, and clang takes the <header>.pch beside it.
  # CMake's default passes both through -Xclang, where ccache leaves the
  # absolute paths in its hash and misses in a clone in another folder; a
  # plain -include it makes relative, and it finds the header's checksum
  # (cmake/ccache-pch).
  set(CMAKE_CXX_COMPILE_OPTIONS_USE_PCH -include <PCH_HEADER>)
endif()

# kst_pch_owner(name HEADERS ... LIBS ... [DEFINITIONS ...] [CODEGEN CODE_LIBS ...]): the
# target that builds a family's header; its links and definitions must be
# ones every target of the family has too (kst_fuzz_coverage among the links:
# the header's code is then built with it). With CODEGEN (clang) the header
# also carries the code of its inline functions and template instances: it is
# compiled once into the library <name>_code, which every user links, instead
# of into each object that calls them. Most of a file's time is that code
# (with the sanitizers' checks), not the parsing. CODE_LIBS: the compiled
# libraries that code calls (OpenSSL).
function(kst_pch_owner name)
  cmake_parse_arguments(ARG "CODEGEN" "" "HEADERS;LIBS;DEFINITIONS;CODE_LIBS" ${ARGN})
  if(NOT KST_PRECOMPILE_HEADERS)
    return()
  endif()
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "// The owner of a precompiled header: nothing of its own.\n")
  add_library(${name} OBJECT ${source})
  target_link_libraries(${name} PRIVATE kst_options ${ARG_LIBS})
  target_compile_definitions(${name} PRIVATE ${ARG_DEFINITIONS})
  target_compile_options(${name} PRIVATE ${kst_pch_options})
  target_precompile_headers(${name} PRIVATE ${ARG_HEADERS})
  if(ARG_CODEGEN AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${name} PRIVATE "SHELL:-Xclang -fmodules-codegen" "SHELL:-Xclang -fmodules-debuginfo")
    # The header itself is the code's source; the flags that shape code are
    # the build type's and kst_options' (the rest the header carries).
    set(pch ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${name}.dir/cmake_pch.hxx.pch)
    set(code ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${name}.dir/cmake_pch_code.o)
    string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
    separate_arguments(flags UNIX_COMMAND "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${config}}")
    # Then the folder's own options (the tests' -O0) and the coverage.
    get_directory_property(folder_options COMPILE_OPTIONS)
    set(coverage)
    if(kst_fuzz_coverage IN_LIST ARG_LIBS)
      set(coverage $<TARGET_PROPERTY:kst_fuzz_coverage,INTERFACE_COMPILE_OPTIONS>)
    endif()
    add_custom_command(OUTPUT ${code}
      COMMAND ${CMAKE_CXX_COMPILER} ${flags} $<TARGET_PROPERTY:kst_options,INTERFACE_COMPILE_OPTIONS>
              ${folder_options} ${coverage} -c ${pch} -o ${code}
      DEPENDS ${pch}
      COMMENT "The code of ${name}'s precompiled header"
      VERBATIM COMMAND_EXPAND_LISTS)
    add_library(${name}_code STATIC ${code})
    set_target_properties(${name}_code PROPERTIES LINKER_LANGUAGE CXX)
    target_link_libraries(${name}_code PRIVATE ${ARG_CODE_LIBS})
    # It holds every inline function of the headers, a few of which call what
    # their library keeps to itself (libstdc++'s path parts): the programs drop
    # the sections nobody calls, and with them those calls.
    target_link_options(${name}_code INTERFACE -Wl,--gc-sections)
    add_dependencies(${name}_code ${name})
  endif()
endfunction()

# kst_use_pch(owner targets...): the targets take the owner's header (and its
# code), and its coverage flags where it has them: clang refuses a header
# built with other ones.
function(kst_use_pch owner)
  if(NOT KST_PRECOMPILE_HEADERS)
    return()
  endif()
  get_target_property(owner_libs ${owner} LINK_LIBRARIES)
  foreach(target ${ARGN})
    if(kst_fuzz_coverage IN_LIST owner_libs)
      target_link_libraries(${target} PRIVATE kst_fuzz_coverage)
    endif()
    target_precompile_headers(${target} REUSE_FROM ${owner})
    if(TARGET ${owner}_code)
      target_link_libraries(${target} PUBLIC ${owner}_code)
    endif()
  endforeach()
endfunction()

# kst_own_pch(target HEADERS ...): a header for one target alone, whose flags
# no other target shares.
function(kst_own_pch target)
  cmake_parse_arguments(ARG "" "" "HEADERS" ${ARGN})
  if(NOT KST_PRECOMPILE_HEADERS)
    return()
  endif()
  target_compile_options(${target} PRIVATE ${kst_pch_options})
  target_precompile_headers(${target} PRIVATE ${ARG_HEADERS})
endfunction()
