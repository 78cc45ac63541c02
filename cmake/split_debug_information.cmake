# vemra_split_debug_information(TARGET): in an optimised build (Release, RelWithDebInfo,
# MinSizeRel) without sanitizers, moves the target's debug information after each link into
# FILE.debug beside its binary FILE, and leaves FILE stripped of everything that neither the
# loader nor a stack trace of exported symbols needs, with a .gnu_debuglink naming FILE.debug:
# gdb and other debuggers find that file beside the binary or in .debug/ below its directory,
# where the installation puts it.
function(vemra_split_debug_information target)
  if(VEMRA_SANITIZE OR NOT CMAKE_OBJCOPY
     OR NOT CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
    return()
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-debug --strip-unneeded
            --add-gnu-debuglink=$<TARGET_FILE:${target}>.debug $<TARGET_FILE:${target}>
    VERBATIM)
  set_property(TARGET ${target} PROPERTY VEMRA_DEBUG_INFORMATION_FILE $<TARGET_FILE:${target}>.debug)
endfunction()

# The debug information file of TARGET, or nothing where its build keeps it in the binary.
function(vemra_debug_information_file target variable)
  get_property(file TARGET ${target} PROPERTY VEMRA_DEBUG_INFORMATION_FILE)
  set(${variable} "${file}" PARENT_SCOPE)
endfunction()
