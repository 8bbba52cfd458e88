# Fails when a source file of the library includes a header of a layer above
# its own. Layers from the bottom: platform; imaging and sensor; export and
# capture; interface; library. Run as
#   cmake -DROOT=<source tree> -P check_layers.cmake
set(rank_platform 0)
set(rank_imaging 1)
set(rank_sensor 1)
set(rank_export 2)
set(rank_capture 2)
set(rank_interface 3)
set(rank_library 4)
set(layers platform imaging sensor export capture interface library)

set(violations "")
foreach(layer ${layers})
  file(GLOB_RECURSE sources RELATIVE ${ROOT} ${ROOT}/${layer}/*.cpp ${ROOT}/${layer}/*.h)
  foreach(source ${sources})
    file(STRINGS ${ROOT}/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"[a-z_]+/")
    foreach(line ${includes})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([a-z_]+)/.*" "\\1" included "${line}")
      if(DEFINED rank_${included} AND rank_${included} GREATER rank_${layer})
        list(APPEND violations "${source}: ${line}")
      endif()
    endforeach()
  endforeach()
endforeach()

if(violations)
  list(JOIN violations "\n  " text)
  message(FATAL_ERROR "Includes of a layer above the including file's:\n  ${text}")
endif()
