# Debug detail and the linker.
#
# Every test and benchmark executable links the whole engine statically, so full debug
# information (types, locals) was copied into each of them: hundreds of megabytes per
# executable and most of the build folder. Line tables with function names (-g1) keep
# backtraces of a failing test exact to the line, at a quarter of the object size and a
# quicker compile. ZELVO_DEBUG_INFO=full brings back -g for a debugging session.
set(ZELVO_DEBUG_INFO "lines" CACHE STRING "Debug information: lines (-g1) or full (-g)")
set_property(CACHE ZELVO_DEBUG_INFO PROPERTY STRINGS lines full)
if(ZELVO_DEBUG_INFO STREQUAL "lines")
  foreach(lang C CXX)
    foreach(config RELWITHDEBINFO DEBUG)
      string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" CMAKE_${lang}_FLAGS_${config}
             "${CMAKE_${lang}_FLAGS_${config}}")
    endforeach()
  endforeach()
endif()

# mold links the large test executables several times faster than the default linker.
find_program(ZELVO_MOLD mold)
if(ZELVO_MOLD)
  add_link_options(-fuse-ld=mold)
endif()
# The line tables are still most of an executable's bytes; debuggers and backtraces read
# them compressed.
add_link_options(-Wl,--compress-debug-sections=zlib)
