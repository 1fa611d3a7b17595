# zstd for the decoder of compressed and patched downloads: the target
# update_zstd gives its header and library to both builds.
#  - natively Debian's libzstd (libzstd-dev, through pkg-config), whose
#    encoder the tests may use too;
#  - for Windows the decoder alone, a static library that
#    scripts/zstd-source.sh builds from Debian's source package into
#    build/zstd/i686 (run here when it is missing). Update.exe stays one file.
include_guard(GLOBAL)

add_library(update_zstd INTERFACE)
if(WIN32)
  set(_zstd_dir ${CMAKE_SOURCE_DIR}/build/zstd/i686)
  if(NOT EXISTS ${_zstd_dir}/lib/libzstd.a OR NOT EXISTS ${_zstd_dir}/REVISION)
    execute_process(COMMAND sh ${CMAKE_SOURCE_DIR}/scripts/zstd-source.sh RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "scripts/zstd-source.sh could not build the zstd decoder")
    endif()
  endif()
  file(READ ${_zstd_dir}/REVISION _zstd_revision)
  string(STRIP "${_zstd_revision}" _zstd_revision)
  message(STATUS "zstd decoder: ${_zstd_revision} (${_zstd_dir})")
  # Made again by the build when it has gone since the configure.
  add_custom_command(OUTPUT ${_zstd_dir}/lib/libzstd.a
    COMMAND sh ${CMAKE_SOURCE_DIR}/scripts/zstd-source.sh
    COMMENT "Building the zstd decoder from Debian's source package" VERBATIM)
  add_custom_target(update_zstd_build DEPENDS ${_zstd_dir}/lib/libzstd.a)
  add_dependencies(update_zstd update_zstd_build)
  add_library(update_zstd_decoder STATIC IMPORTED GLOBAL)
  set_target_properties(update_zstd_decoder PROPERTIES IMPORTED_LOCATION ${_zstd_dir}/lib/libzstd.a)
  target_include_directories(update_zstd INTERFACE ${_zstd_dir}/include)
  target_link_libraries(update_zstd INTERFACE update_zstd_decoder)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(UPDATE_LIBZSTD REQUIRED IMPORTED_TARGET GLOBAL libzstd)
  target_link_libraries(update_zstd INTERFACE PkgConfig::UPDATE_LIBZSTD)
endif()
