# cmake -DSOURCE_DIR=<repository> -P CheckLayers.cmake
#
# The folders of KSTNDLNA/ are layers, lowest first:
#   UPnP/       the UPnP control point, SSDP, the media-controller protocol
#   Tessacast/  the Cast protocol: framing, channels, device
#   Server/     the streaming HTTP server
#   Control/    the library's entry, façade, registry and the bridges to the
#               protocols below
# A source may include its own folder and any lower one, never a higher one.
# Among the three lower folders only Tessacast/ uses another today (UPnP's
# XML reader); UPnP/ and Server/ include no other KSTNDLNA folder. Fails
# naming every include that reaches up.

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR not set")
endif()

set(layers UPnP Tessacast Server Control)

file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR}
  ${SOURCE_DIR}/KSTNDLNA/*.h ${SOURCE_DIR}/KSTNDLNA/*.cpp)
if(NOT sources)
  message(FATAL_ERROR "no KSTNDLNA sources under ${SOURCE_DIR}")
endif()

set(upward)
set(checked 0)
foreach(source IN LISTS sources)
  if(NOT source MATCHES "^KSTNDLNA/([^/]+)/")
    continue()
  endif()
  list(FIND layers "${CMAKE_MATCH_1}" own)
  if(own LESS 0)
    list(APPEND upward "${source}: in no known layer")
    continue()
  endif()
  math(EXPR checked "${checked} + 1")
  file(STRINGS ${SOURCE_DIR}/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]KSTNDLNA/")
  foreach(line IN LISTS includes)
    if(NOT line MATCHES "[\"<](KSTNDLNA/([^/\">]+)/[^\">]*)[\">]")
      continue()
    endif()
    set(target "${CMAKE_MATCH_1}")
    list(FIND layers "${CMAKE_MATCH_2}" other)
    if(other GREATER own)
      list(APPEND upward "${source} includes ${target}")
    endif()
  endforeach()
endforeach()

if(upward)
  list(LENGTH upward count)
  list(JOIN upward "\n  " listed)
  message(FATAL_ERROR
    "${count} include(s) from a lower KSTNDLNA layer into a higher one "
    "(UPnP < Tessacast < Server < Control):\n  ${listed}")
endif()
message(STATUS "${checked} KSTNDLNA sources include only their own layer or lower ones")
