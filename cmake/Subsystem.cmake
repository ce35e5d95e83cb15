# Shared by the main build and fuzz/, which builds the same subsystem folders
# with its own flags; so paths start from this file's place, not the project's.
get_filename_component(CLOUDREG_ROOT_DIR ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)

# The public headers as the build tree holds them: include/ of the sources, and
# include/ of the build for the generated cloudreg/Version.h.
set(CLOUDREG_PUBLIC_INCLUDE_DIRS ${CLOUDREG_ROOT_DIR}/include ${PROJECT_BINARY_DIR}/include)

# cloudreg_object_library(name sources...): one subsystem of the engine. Its
# objects go straight into the one engine library (cmake/Engine.cmake), so it
# is never linked or installed by itself. Position independent, so that the
# same objects serve a static and a shared engine. The internal headers are
# reached from the project root ("registration/Cubes.h"), the public ones as
# "cloudreg/...".
function(cloudreg_object_library name)
  add_library(${name} OBJECT ${ARGN})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  cloudreg_target_defaults(${name})
  target_include_directories(${name} PRIVATE ${CLOUDREG_ROOT_DIR} ${CLOUDREG_PUBLIC_INCLUDE_DIRS})
endfunction()
