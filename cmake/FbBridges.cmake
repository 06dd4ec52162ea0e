# fb_add_bridges(TARGET): the tools' OpenEXR and JPEG readers and writer
# compiled into TARGET, for programs built without the tools (fuzzing,
# benchmarks, the Python extension).
function(fb_add_bridges target)
  find_package(OpenEXR CONFIG REQUIRED)
  pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tools/fbexr.cpp ${PROJECT_SOURCE_DIR}/tools/fbjpeg.cpp
                 ${PROJECT_SOURCE_DIR}/tools/fbbands.cpp)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tools)
  target_link_libraries(${target} PRIVATE OpenEXR::OpenEXR PkgConfig::TURBOJPEG)
endfunction()
