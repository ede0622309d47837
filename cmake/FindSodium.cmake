# Finds libsodium: through pkg-config where it is installed, else in the
# default search paths (CMAKE_PREFIX_PATH, the system folders).
#
#   find_package(Sodium)
#
# With Sodium_USE_STATIC_LIBS set, only the static archive (libsodium.a) is
# accepted. Defines Sodium_FOUND, Sodium_VERSION (when pkg-config knows it) and the
# imported target sodium::sodium. When libsodium is missing, the reason names
# the Debian package that provides it.
#
# Installed with the ravezavod CMake package, whose configuration file finds
# libsodium through it again in the consumer's build.

find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(PC_Sodium QUIET libsodium)
endif()

find_path(Sodium_INCLUDE_DIR sodium.h
  HINTS ${PC_Sodium_INCLUDEDIR} ${PC_Sodium_INCLUDE_DIRS})
if(Sodium_USE_STATIC_LIBS)
  set(_sodium_names libsodium.a)
else()
  set(_sodium_names sodium libsodium)
endif()
find_library(Sodium_LIBRARY NAMES ${_sodium_names}
  HINTS ${PC_Sodium_LIBDIR} ${PC_Sodium_LIBRARY_DIRS})
unset(_sodium_names)
mark_as_advanced(Sodium_INCLUDE_DIR Sodium_LIBRARY)
if(PC_Sodium_VERSION)
  set(Sodium_VERSION "${PC_Sodium_VERSION}")
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Sodium
  REQUIRED_VARS Sodium_LIBRARY Sodium_INCLUDE_DIR
  VERSION_VAR Sodium_VERSION
  REASON_FAILURE_MESSAGE "libsodium not found: apt-get install libsodium-dev")

if(Sodium_FOUND AND NOT TARGET sodium::sodium)
  add_library(sodium::sodium UNKNOWN IMPORTED)
  set_target_properties(sodium::sodium PROPERTIES
    IMPORTED_LOCATION "${Sodium_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${Sodium_INCLUDE_DIR}")
endif()
