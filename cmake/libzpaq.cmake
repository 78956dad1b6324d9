# Provides the target `libzpaq` (a static library, or an imported system one).
#
# Search order:
#   1. LIBZPAQ_SOURCE_DIR (cache variable) holding libzpaq.cpp and libzpaq.h;
#   2. a system-installed libzpaq (header libzpaq.h, library zpaq);
#   3. the cache that scripts/setup.sh fills from Debian's source package.

set(LIBZPAQ_SOURCE_DIR "" CACHE PATH "Directory holding libzpaq.cpp and libzpaq.h")

set(_zpaq_src "${LIBZPAQ_SOURCE_DIR}")
if(NOT _zpaq_src)
  find_path(_zpaq_sys_inc libzpaq.h)
  find_library(_zpaq_sys_lib zpaq)
  if(_zpaq_sys_inc AND _zpaq_sys_lib)
    add_library(libzpaq UNKNOWN IMPORTED)
    set_target_properties(libzpaq PROPERTIES
      IMPORTED_LOCATION "${_zpaq_sys_lib}"
      INTERFACE_INCLUDE_DIRECTORIES "${_zpaq_sys_inc}")
    message(STATUS "libzpaq: system library ${_zpaq_sys_lib}")
    return()
  endif()
  set(_cache_roots "$ENV{QKPACK_CACHE}")
  if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    list(APPEND _cache_roots "$ENV{XDG_CACHE_HOME}/quokka-pack")
  endif()
  list(APPEND _cache_roots "$ENV{HOME}/.cache/quokka-pack")
  foreach(_root IN LISTS _cache_roots)
    if(_root AND EXISTS "${_root}/libzpaq/libzpaq.cpp")
      set(_zpaq_src "${_root}/libzpaq")
      break()
    endif()
  endforeach()
endif()

if(NOT _zpaq_src OR NOT EXISTS "${_zpaq_src}/libzpaq.cpp")
  message(FATAL_ERROR "libzpaq not found: run scripts/setup.sh, or pass -DLIBZPAQ_SOURCE_DIR=<dir>")
endif()
message(STATUS "libzpaq: building from ${_zpaq_src}")

add_library(libzpaq STATIC "${_zpaq_src}/libzpaq.cpp")
target_include_directories(libzpaq SYSTEM PUBLIC "${_zpaq_src}")
# The library's own speed matters more than our debug builds: always optimise it.
target_compile_options(libzpaq PRIVATE -O3 -w)
target_compile_definitions(libzpaq PRIVATE unix)
if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i.86)$")
  target_compile_definitions(libzpaq PRIVATE NOJIT)
endif()
set_target_properties(libzpaq PROPERTIES POSITION_INDEPENDENT_CODE ON)
