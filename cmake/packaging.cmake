# Debian packages, split the Debian way: `cpack -G DEB` in the build
# directory makes one package per install component.  A component defined
# elsewhere (python/) is packaged the same way once it names its package
# with CPACK_DEBIAN_<COMPONENT>_PACKAGE_NAME.
set(FB_PACKAGE_MAINTAINER "libfb maintainers <maintainers@users.noreply.c-seed-f1078eee.example>"
  CACHE STRING "Maintainer field of the Debian packages")

set(CPACK_PACKAGE_NAME libfb)
set(CPACK_PACKAGE_VENDOR "libfb developers")
set(CPACK_PACKAGE_CONTACT "${FB_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${FB_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package's description begins with its own synopsis: the project's
# summary (CPack's default, which it leaves out) is not put before it.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_DEBIAN_PACKAGE_RELEASE ${FB_DEB_RELEASE})
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libfb1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# The ldconfig trigger instead of the ldconfig calls CPack would put in the
# maintainer scripts.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers
  ${CMAKE_CURRENT_LIST_DIR}/debian/postinst ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "raster image files as 4-byte RGBA pixels - shared library\nReads and writes pix, RLA, SGI, TIFF and BMP image files through a C\ninterface, one scanline or one whole picture per call.\n\nThis package holds the shared libraries libfb and libfbhost.")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "${CPACK_DEBIAN_RUNTIME_DESCRIPTION}")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libfb-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libfb1 (= ${FB_DEB_VERSION})")
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "raster image files as 4-byte RGBA pixels - development files\nReads and writes pix, RLA, SGI, TIFF and BMP image files through a C\ninterface, one scanline or one whole picture per call.\n\nThis package holds the headers, the pkg-config file fb.pc and the CMake\npackage files (find_package(fb), target fb::fb).")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME fb-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libfb1 (= ${FB_DEB_VERSION})")
# fbview and fbconvert --dask run the Python package.
set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS "python3-fb (= ${FB_DEB_VERSION})")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
  "raster image files as 4-byte RGBA pixels - command-line tools\nfbinfo describes and checksums image files, fbconvert converts pictures\nand frame sequences between pix, RLA, SGI, TIFF, BMP, PNG, netpbm and\nOpenEXR and reads JPEG, fbls lists frame sequences and their missing\nframes, fbdemo writes a picture in every format and reads it back, and\nfbview shows pictures and sequences in a web browser.")

# Every package carries the licence and a changelog in its documentation
# directory, as Debian policy asks.
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${CMAKE_BINARY_DIR}/debian/changelog.Debian @ONLY)
find_program(FB_GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz
  COMMAND ${FB_GZIP} -9n -c ${CMAKE_BINARY_DIR}/debian/changelog.Debian > ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz
  DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog.Debian)
add_custom_target(fb_debian_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz)
# Ours, and any other component that names its package (python/).
get_cmake_property(fb_components COMPONENTS)
list(REMOVE_ITEM fb_components runtime dev tools Unspecified)
foreach(component runtime dev tools ${fb_components})
  string(TOUPPER ${component} upper)
  set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  if(NOT package)
    continue()
  endif()
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component}
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  # Packages made outside Debian's archive close no ITP bug.
  set(overrides ${CMAKE_BINARY_DIR}/debian/${package}.lintian-overrides)
  file(WRITE ${overrides} "${package}: initial-upload-closes-no-bugs\n")
  if(component STREQUAL "runtime")
    file(READ ${CMAKE_CURRENT_LIST_DIR}/debian/libfb1.lintian-overrides more)
    file(APPEND ${overrides} "${more}")
  endif()
  install(FILES ${overrides} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${package}
    COMPONENT ${component} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()

include(CPack)
cpack_add_component(runtime DISPLAY_NAME "libfb1" DESCRIPTION "${CPACK_DEBIAN_RUNTIME_DESCRIPTION}")
cpack_add_component(dev DISPLAY_NAME "libfb-dev" DESCRIPTION "${CPACK_COMPONENT_DEV_DESCRIPTION}" DEPENDS runtime)
cpack_add_component(tools DISPLAY_NAME "fb-tools" DESCRIPTION "${CPACK_COMPONENT_TOOLS_DESCRIPTION}" DEPENDS runtime)
