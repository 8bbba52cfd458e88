# Project-wide compiler settings and helpers.

set(ZEL_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Werror=return-type)

# zel_component(<target> <sources>...): one static layer of the library.
function(zel_component target)
  add_library(${target} STATIC ${ARGN})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
  target_compile_options(${target} PRIVATE ${ZEL_WARNINGS})
  target_compile_definitions(${target} PUBLIC ZEL32_BUILDING_LIBRARY)
endfunction()

if(ZEL_SANITIZE AND NOT WIN32)
  add_compile_options(-fsanitize=${ZEL_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${ZEL_SANITIZE})
endif()

# Coverage for libFuzzer in everything the fuzz targets link.
if(ZEL_BUILD_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(WIN32)
  # The DLL and every program must run with system DLLs only.
  add_link_options(-static -static-libgcc -static-libstdc++)
endif()

function(zel_report_options)
  message(STATUS "Zel32 ${PROJECT_VERSION}: target ${CMAKE_SYSTEM_NAME} ${CMAKE_SYSTEM_PROCESSOR}")
  message(STATUS "  build type      ${CMAKE_BUILD_TYPE}")
  message(STATUS "  tests           ${ZEL_BUILD_TESTS}")
  message(STATUS "  benchmarks      ${ZEL_BUILD_BENCH}")
  message(STATUS "  fuzz targets    ${ZEL_BUILD_FUZZ}")
  message(STATUS "  sanitizers      '${ZEL_SANITIZE}'")
  message(STATUS "  emulator        '${CMAKE_CROSSCOMPILING_EMULATOR}'")
endfunction()
