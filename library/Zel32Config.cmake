# find_package(Zel32): the imported target Zel32::Zel32 (the library and
# zel32.h). Every path is relative to this file, so the tree can be moved.
include(${CMAKE_CURRENT_LIST_DIR}/Zel32Targets.cmake)
