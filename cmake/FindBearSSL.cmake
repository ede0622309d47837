# Finds BearSSL (which ships no pkg-config file) in the default search paths.
# The static archive is preferred, so that nothing built here needs BearSSL's
# shared library at run time; with BearSSL_USE_STATIC_LIBS set, nothing but
# the archive is accepted.
#
#   find_package(BearSSL)
#
# Defines BearSSL_FOUND and the imported target bearssl::bearssl. When BearSSL
# is missing, the reason names the Debian package that provides it.
#
# Installed with the ravezavod CMake package, whose configuration file finds
# BearSSL through it again in the consumer's build.

find_path(BearSSL_INCLUDE_DIR bearssl.h)
if(BearSSL_USE_STATIC_LIBS)
  find_library(BearSSL_LIBRARY NAMES libbearssl.a)
else()
  find_library(BearSSL_LIBRARY NAMES libbearssl.a bearssl)
endif()
mark_as_advanced(BearSSL_INCLUDE_DIR BearSSL_LIBRARY)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(BearSSL
  REQUIRED_VARS BearSSL_LIBRARY BearSSL_INCLUDE_DIR
  REASON_FAILURE_MESSAGE "BearSSL not found: apt-get install libbearssl-dev")

if(BearSSL_FOUND AND NOT TARGET bearssl::bearssl)
  add_library(bearssl::bearssl UNKNOWN IMPORTED)
  set_target_properties(bearssl::bearssl PROPERTIES
    IMPORTED_LOCATION "${BearSSL_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${BearSSL_INCLUDE_DIR}")
endif()
