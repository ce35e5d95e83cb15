# The engine: threads/, matrix/, distance/ and registration/ in one library, libcloudreg,
# which is what an installed package offers as cloudreg::cloudreg. Static
# unless BUILD_SHARED_LIBS is on. Its interface is include/cloudreg and
# nothing else: nanoflann stays with the registration objects, so a consumer
# needs neither its headers nor the internal ones. oneTBB runs its parallel
# loops; a consumer links it too (the package config finds it).
add_library(cloudreg_engine
  $<TARGET_OBJECTS:cloudreg_threads>
  $<TARGET_OBJECTS:cloudreg_matrix>
  $<TARGET_OBJECTS:cloudreg_distance>
  $<TARGET_OBJECTS:cloudreg_registration>)
add_library(cloudreg::cloudreg ALIAS cloudreg_engine)
cloudreg_target_defaults(cloudreg_engine)
# A 0.x release may change the binary interface at every minor version.
set_target_properties(cloudreg_engine PROPERTIES
  OUTPUT_NAME cloudreg
  EXPORT_NAME cloudreg
  LINKER_LANGUAGE CXX
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
target_include_directories(cloudreg_engine PUBLIC
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_compile_features(cloudreg_engine PUBLIC cxx_std_17)
target_link_libraries(cloudreg_engine PRIVATE TBB::tbb)
