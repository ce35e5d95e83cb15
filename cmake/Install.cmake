# `cmake --install BUILD [--prefix DIR]`: the public headers, libcloudreg, the
# program and its two tools, and what a consumer needs to find them:
#
#   include/cloudreg/*.h                         the API, Version.h included
#   lib/libcloudreg.a (or .so)                   the engine
#   bin/cloudreg, bin/cloudreg-align, bin/make-example, bin/pose-error, bin/convert-scan
#                                                (cloudreg-align carries the --report page's
#                                                template inside it: report/CMakeLists.txt)
#   lib/cmake/cloudreg/cloudreg{Config,ConfigVersion,Targets}*.cmake
#   lib/pkgconfig/cloudreg.pc
#   share/doc/cloudreg/README.md, LICENSE
#
# (lib is CMAKE_INSTALL_LIBDIR: lib/<multiarch> under /usr on Debian.)
include(CMakePackageConfigHelpers)
set(CLOUDREG_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/cloudreg)

install(TARGETS cloudreg_engine EXPORT cloudregTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES
  include/cloudreg/cloudreg.h
  include/cloudreg/Error.h
  include/cloudreg/Model.h
  include/cloudreg/Point3.h
  include/cloudreg/Registration.h
  include/cloudreg/RigidTransform.h
  include/cloudreg/Settings.h
  ${PROJECT_BINARY_DIR}/include/cloudreg/Version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/cloudreg)

set(programs cloudreg)
if(CLOUDREG_WITH_OPEN3D)
  list(APPEND programs cloudreg-align convert-scan)
endif()
# A shared engine is found from the installed program through its run path.
if(BUILD_SHARED_LIBS)
  file(RELATIVE_PATH bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set_target_properties(${programs} PROPERTIES INSTALL_RPATH "$ORIGIN/${bin_to_lib}")
endif()
install(TARGETS ${programs} make-example pose-error RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# find_package(cloudreg 0.2): the targets under the cloudreg:: namespace. The
# version file accepts this version and later ones of the same major version.
install(EXPORT cloudregTargets NAMESPACE cloudreg:: DESTINATION ${CLOUDREG_CMAKE_DIR})
configure_package_config_file(cmake/cloudregConfig.cmake.in ${PROJECT_BINARY_DIR}/cloudregConfig.cmake
  INSTALL_DESTINATION ${CLOUDREG_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cloudregConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/cloudregConfig.cmake ${PROJECT_BINARY_DIR}/cloudregConfigVersion.cmake
  DESTINATION ${CLOUDREG_CMAKE_DIR})

# pkg-config: the prefix is found from the .pc file's own place, so the file
# stays right under `cmake --install --prefix` and after a move, as long as
# the library and include folders are given relative to the prefix.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(pc_prefix ${CMAKE_INSTALL_PREFIX})
  set(pc_libdir ${CMAKE_INSTALL_FULL_LIBDIR})
  set(pc_includedir ${CMAKE_INSTALL_FULL_INCLUDEDIR})
else()
  file(RELATIVE_PATH pc_to_prefix /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
  string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
  set(pc_prefix "\${pcfiledir}/${pc_to_prefix}")
  set(pc_libdir "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(pc_includedir "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
# A static libcloudreg leaves its calls into oneTBB to the program's link, so
# tbb is then a plain requirement, or `pkg-config --libs` without --static
# would leave them unresolved; a shared one has resolved them itself.
get_target_property(engine_type cloudreg_engine TYPE)
if(engine_type STREQUAL "STATIC_LIBRARY")
  set(pc_requires "Requires: tbb")
else()
  set(pc_requires "Requires.private: tbb")
endif()
configure_file(cmake/cloudreg.pc.in ${PROJECT_BINARY_DIR}/cloudreg.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/cloudreg.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(FILES README.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
