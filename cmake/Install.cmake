# What `cmake --install` puts under the prefix: the shared library, its public headers as
# quillmere/<name>.h (include/quillmere_runtime.h becomes quillmere/runtime.h), a pkg-config file
# and a CMake package with the imported target quillmere::quillmere. The build tree holds the
# same header layout, so the examples build alike against either.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QUILLMERE_PUBLIC_INCLUDE_DIR "${CMAKE_BINARY_DIR}/include")
file(GLOB quillmere_public_headers CONFIGURE_DEPENDS
     "${CMAKE_SOURCE_DIR}/native/platform-bindings/native-c/include/quillmere_*.h")
foreach(header IN LISTS quillmere_public_headers)
  get_filename_component(name "${header}" NAME)
  string(REGEX REPLACE "^quillmere_" "" installed_name "${name}")
  configure_file("${header}" "${QUILLMERE_PUBLIC_INCLUDE_DIR}/quillmere/${installed_name}" COPYONLY)
  install(FILES "${header}" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/quillmere"
          RENAME "${installed_name}")
endforeach()

target_include_directories(quillmere INTERFACE
  "$<BUILD_INTERFACE:${QUILLMERE_PUBLIC_INCLUDE_DIR}>"
  "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")
add_library(quillmere::quillmere ALIAS quillmere)

install(TARGETS quillmere EXPORT quillmere_targets
        LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}")
set(package_dir "${CMAKE_INSTALL_LIBDIR}/cmake/quillmere")
install(EXPORT quillmere_targets NAMESPACE quillmere:: DESTINATION "${package_dir}"
        FILE quillmereTargets.cmake)
configure_package_config_file("${CMAKE_SOURCE_DIR}/cmake/quillmereConfig.cmake.in"
                              "${CMAKE_BINARY_DIR}/package/quillmereConfig.cmake"
                              INSTALL_DESTINATION "${package_dir}")
write_basic_package_version_file("${CMAKE_BINARY_DIR}/package/quillmereConfigVersion.cmake"
                                 COMPATIBILITY SameMinorVersion)
install(FILES "${CMAKE_BINARY_DIR}/package/quillmereConfig.cmake"
              "${CMAKE_BINARY_DIR}/package/quillmereConfigVersion.cmake"
        DESTINATION "${package_dir}")

# The pkg-config file finds the prefix from where it lies, so any --prefix works.
file(RELATIVE_PATH QUILLMERE_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
configure_file("${CMAKE_SOURCE_DIR}/cmake/quillmere.pc.in" "${CMAKE_BINARY_DIR}/package/quillmere.pc"
               @ONLY)
install(FILES "${CMAKE_BINARY_DIR}/package/quillmere.pc"
        DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
