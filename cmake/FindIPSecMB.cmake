# FindIPSecMB
# -----------
# Finds Intel's Multi-Buffer Crypto for IPsec library (Debian and Ubuntu:
# libipsec-mb-dev; upstream: github.com/intel/intel-ipsec-mb).
#
# Result variables:
#   IPSecMB_FOUND         true when the header and the library were found
#   IPSecMB_VERSION       the version the header announces (IMB_VERSION_STR)
#   IPSecMB_INCLUDE_DIR   the folder holding intel-ipsec-mb.h
#   IPSecMB_LIBRARY       the library to link (libIPSec_MB)
#
# Imported target:
#   IPSecMB::IPSecMB
#
# Hints: IPSecMB_ROOT (CMake's <Package>_ROOT) or CMAKE_PREFIX_PATH;
# IPSecMB_USE_STATIC_LIBS accepts only the static archive (libIPSec_MB.a).

find_path(IPSecMB_INCLUDE_DIR NAMES intel-ipsec-mb.h)
if(IPSecMB_USE_STATIC_LIBS)
  find_library(IPSecMB_LIBRARY NAMES libIPSec_MB.a)
else()
  find_library(IPSecMB_LIBRARY NAMES IPSec_MB)
endif()

if(IPSecMB_INCLUDE_DIR AND EXISTS "${IPSecMB_INCLUDE_DIR}/intel-ipsec-mb.h")
  file(STRINGS "${IPSecMB_INCLUDE_DIR}/intel-ipsec-mb.h" _ipsecmb_version_line
       REGEX "^#define[ \t]+IMB_VERSION_STR[ \t]+\"[^\"]*\"")
  if(_ipsecmb_version_line MATCHES "\"([^\"]*)\"")
    set(IPSecMB_VERSION "${CMAKE_MATCH_1}")
  endif()
  unset(_ipsecmb_version_line)
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(IPSecMB
  REQUIRED_VARS IPSecMB_LIBRARY IPSecMB_INCLUDE_DIR
  VERSION_VAR IPSecMB_VERSION
  REASON_FAILURE_MESSAGE "On Debian or Ubuntu (amd64):\n  apt-get install libipsec-mb-dev")

if(IPSecMB_FOUND AND NOT TARGET IPSecMB::IPSecMB)
  add_library(IPSecMB::IPSecMB UNKNOWN IMPORTED)
  set_target_properties(IPSecMB::IPSecMB PROPERTIES
    IMPORTED_LOCATION "${IPSecMB_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${IPSecMB_INCLUDE_DIR}")
endif()

mark_as_advanced(IPSecMB_INCLUDE_DIR IPSecMB_LIBRARY)
