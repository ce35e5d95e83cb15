# The compile and link options of this project's own targets, set on each
# target rather than globally, so that nothing of them reaches a consumer of
# the installed package or a third-party build (all are PRIVATE). Shared by the
# main build and fuzz/.

option(CLOUDREG_WERROR "Treat warnings as errors" OFF)
option(CLOUDREG_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(CLOUDREG_TSAN "Build with ThreadSanitizer (and register the tsan-labelled tests)" OFF)
# The vectorised loops have plain scalar twins that must give the same bytes;
# this builds the twins, so that the golden outputs can prove it.
option(CLOUDREG_NO_SIMD "Use the scalar code paths instead of the SSE2 ones" OFF)
if(CLOUDREG_SANITIZE AND CLOUDREG_TSAN)
  message(FATAL_ERROR "CLOUDREG_SANITIZE and CLOUDREG_TSAN cannot be combined: ThreadSanitizer runs alone")
endif()
# CLOUDREG_EXTRA_COMPILE_OPTIONS and CLOUDREG_EXTRA_LINK_OPTIONS, when a
# project sets them before this file: options for every target of its own
# after the ones below (fuzz/ sets its coverage instrumentation so).

# cloudreg_target_defaults(target): warnings, the numeric rules and the
# build's sanitizer on one target; called once for each target the project
# defines. Bounds and stop tests compare floats exactly: no fused multiply-add
# and no value-changing optimisation may ever reach this code.
function(cloudreg_target_defaults target)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
    return()
  endif()
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wfloat-conversion -ffp-contract=off -fno-fast-math)
  if(CLOUDREG_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(CLOUDREG_NO_SIMD)
    target_compile_definitions(${target} PRIVATE CLOUDREG_NO_SIMD)
  endif()
  set(sanitizers "")
  if(CLOUDREG_SANITIZE)
    set(sanitizers -fsanitize=address,undefined)
    target_compile_options(${target} PRIVATE ${sanitizers} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  elseif(CLOUDREG_TSAN)
    set(sanitizers -fsanitize=thread)
    target_compile_options(${target} PRIVATE ${sanitizers})
  endif()
  target_compile_options(${target} PRIVATE ${CLOUDREG_EXTRA_COMPILE_OPTIONS})
  # A static library's objects get the runtime from the program they join.
  if(NOT type STREQUAL "STATIC_LIBRARY" AND NOT type STREQUAL "OBJECT_LIBRARY")
    target_link_options(${target} PRIVATE ${sanitizers} ${CLOUDREG_EXTRA_LINK_OPTIONS})
  endif()
  set_target_properties(${target} PROPERTIES CLOUDREG_DEFAULTS ON)
endfunction()

# At the end of a configuration: every target of the project's folders has its
# defaults. One that was left out (a new target without its call) gets them
# here, with a warning that names it, so the numeric rules cannot be lost.
function(cloudreg_check_target_defaults)
  set(folders ${PROJECT_SOURCE_DIR})
  while(folders)
    list(POP_FRONT folders folder)
    get_property(children DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${children})
    get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
      get_target_property(type ${target} TYPE)
      get_target_property(done ${target} CLOUDREG_DEFAULTS)
      if(NOT done AND NOT type STREQUAL "INTERFACE_LIBRARY" AND NOT type STREQUAL "UTILITY")
        message(WARNING "${target} (${folder}) has no cloudreg_target_defaults(${target}) call; given it here")
        cloudreg_target_defaults(${target})
      endif()
    endforeach()
  endwhile()
endfunction()
