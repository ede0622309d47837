# Installs the token core as a C++ package, all under the install component
# "cpp":
#   include/ravezavod/             the public headers (core/include/ravezavod/,
#                                  detail/ included)
#   lib/libravezavod_core.a        the static library, and libtarnwell_core.a,
#                                  its former name, as a link to it for one
#                                  release
#   lib/cmake/ravezavod/           ravezavodConfig.cmake, its version file, the
#                                  exported target ravezavod::core and the find
#                                  modules of the engine libraries
#   lib/pkgconfig/ravezavod.pc     the same for pkg-config users
# (lib/ being CMAKE_INSTALL_LIBDIR). The Python wheel build leaves all of this
# out (the top CMakeLists includes this file only outside scikit-build-core).

include(CMakePackageConfigHelpers)

set(RAVEZAVOD_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/ravezavod")

# ---- library and CMake package -----------------------------------------------
# The public headers are ravezavod_core's header set: core/include/ravezavod/
# as it stands.
install(TARGETS ravezavod_core EXPORT ravezavodTargets
        ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT cpp
        FILE_SET HEADERS DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}" COMPONENT cpp)
set(_ravezavod_old_archive
    "${PROJECT_BINARY_DIR}/${CMAKE_STATIC_LIBRARY_PREFIX}tarnwell_core${CMAKE_STATIC_LIBRARY_SUFFIX}")
file(CREATE_LINK "${CMAKE_STATIC_LIBRARY_PREFIX}ravezavod_core${CMAKE_STATIC_LIBRARY_SUFFIX}"
     "${_ravezavod_old_archive}" SYMBOLIC)
install(FILES "${_ravezavod_old_archive}" DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT cpp)
install(EXPORT ravezavodTargets NAMESPACE ravezavod::
        DESTINATION "${RAVEZAVOD_CMAKE_DIR}" COMPONENT cpp)

# The engine libraries the static library needs at link time, as find_package
# names (each with a cmake/Find<name>.cmake) and as the targets the core links.
# IPsec-MB joins them in builds made with it.
set(RAVEZAVOD_PACKAGE_DEPENDENCIES Sodium BearSSL)
set(_ravezavod_engine_targets sodium::sodium bearssl::bearssl)
if(RAVEZAVOD_IPSEC_MB)
  list(APPEND RAVEZAVOD_PACKAGE_DEPENDENCIES IPSecMB)
  list(APPEND _ravezavod_engine_targets IPSecMB::IPSecMB)
endif()

foreach(dependency IN LISTS RAVEZAVOD_PACKAGE_DEPENDENCIES)
  set(module "${PROJECT_SOURCE_DIR}/cmake/Find${dependency}.cmake")
  if(NOT EXISTS "${module}")
    message(FATAL_ERROR "the C++ package needs ${module} to find ${dependency} again")
  endif()
  install(FILES "${module}" DESTINATION "${RAVEZAVOD_CMAKE_DIR}" COMPONENT cpp)
endforeach()

configure_package_config_file(
  "${PROJECT_SOURCE_DIR}/cmake/ravezavodConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/ravezavodConfig.cmake"
  INSTALL_DESTINATION "${RAVEZAVOD_CMAKE_DIR}")
write_basic_package_version_file(
  "${PROJECT_BINARY_DIR}/ravezavodConfigVersion.cmake"
  COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/ravezavodConfig.cmake"
              "${PROJECT_BINARY_DIR}/ravezavodConfigVersion.cmake"
        DESTINATION "${RAVEZAVOD_CMAKE_DIR}" COMPONENT cpp)

# ---- pkg-config --------------------------------------------------------------
# Only the static library is installed, so the engine libraries are needed on
# every link: they go in Requires and Libs rather than the .private fields,
# and both `pkg-config --libs` and `pkg-config --static --libs` link.
# libsodium is named as a pkg-config package when pkg-config found it; every
# other engine library is given as the file the core itself links.
set(RAVEZAVOD_PC_REQUIRES "")
set(RAVEZAVOD_PC_ENGINE_LIBS "")
foreach(target IN LISTS _ravezavod_engine_targets)
  if(target STREQUAL "sodium::sodium" AND PC_Sodium_FOUND)
    list(APPEND RAVEZAVOD_PC_REQUIRES libsodium)
    continue()
  endif()
  get_target_property(location ${target} IMPORTED_LOCATION)
  get_target_property(extra ${target} INTERFACE_LINK_LIBRARIES)
  if(NOT location AND NOT extra)
    message(FATAL_ERROR "ravezavod.pc: no library file or link flags known for ${target}")
  endif()
  foreach(item IN ITEMS ${location} ${extra})
    if(item AND NOT TARGET "${item}")
      list(APPEND RAVEZAVOD_PC_ENGINE_LIBS "${item}")
    endif()
  endforeach()
endforeach()
list(JOIN RAVEZAVOD_PC_REQUIRES ", " RAVEZAVOD_PC_REQUIRES)
list(JOIN RAVEZAVOD_PC_ENGINE_LIBS " " RAVEZAVOD_PC_ENGINE_LIBS)

# The prefix is found from the .pc file's own place, so the installed tree
# can be moved (or installed with cmake --install --prefix).
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(RAVEZAVOD_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(RAVEZAVOD_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH _ravezavod_up "/x/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/x")
  string(REGEX REPLACE "/$" "" _ravezavod_up "${_ravezavod_up}")
  set(RAVEZAVOD_PC_PREFIX "\${pcfiledir}/${_ravezavod_up}")
  set(RAVEZAVOD_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(RAVEZAVOD_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(RAVEZAVOD_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file("${PROJECT_SOURCE_DIR}/cmake/ravezavod.pc.in"
               "${PROJECT_BINARY_DIR}/ravezavod.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/ravezavod.pc"
        DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig" COMPONENT cpp)
