# Project-wide compiler settings and helpers.

set(ZEL_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Werror=return-type)
option(ZEL_WERROR "Treat warnings as errors (on in scripts/test.sh and CI)" OFF)
if(ZEL_WERROR)
  list(APPEND ZEL_WARNINGS -Werror)
endif()

include(GNUInstallDirs)

# zel_install_strip(<file under the prefix> <component>): strips an installed
# Windows binary of its symbols (the build tree keeps them for debugging).
function(zel_install_strip file component)
  if(NOT CMAKE_STRIP)
    message(FATAL_ERROR "no strip program for ${file}")
  endif()
  install(CODE "execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-all \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${file}\" COMMAND_ERROR_IS_FATAL ANY)"
    COMPONENT ${component})
endfunction()

# The version lives in the project() call alone; zel32_version.h carries it
# to the public header (zel32.h includes it), ZelGetVersion's text and the
# version resource, the library's CMake code to the symbol version node and
# the package files. The text has the form "1.14.000": the patch number, the
# header's build number, takes three digits. Every target of the build finds
# the generated header, as the installed one lies beside zel32.h.
set(patch_text "00${PROJECT_VERSION_PATCH}")
string(LENGTH "${patch_text}" patch_length)
math(EXPR patch_start "${patch_length} - 3")
string(SUBSTRING "${patch_text}" ${patch_start} 3 patch_text)
set(ZEL_VERSION_TEXT "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${patch_text}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/zel32_version.h.in ${PROJECT_BINARY_DIR}/generated/zel32_version.h @ONLY)
include_directories(${PROJECT_BINARY_DIR}/generated)
add_library(zel_version INTERFACE)
target_include_directories(zel_version INTERFACE ${PROJECT_BINARY_DIR}/generated)

# zel_component(<target> <sources>...): one static layer of the library.
function(zel_component target)
  add_library(${target} STATIC ${ARGN})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
  target_compile_options(${target} PRIVATE ${ZEL_WARNINGS})
  # The library's own code exports; programs that include zel32.h to use
  # the library, tests among them, import.
  target_compile_definitions(${target} PRIVATE ZEL32_BUILDING_LIBRARY)
endfunction()

if(ZEL_SANITIZE AND NOT WIN32)
  add_compile_options(-fsanitize=${ZEL_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${ZEL_SANITIZE})
endif()

# Coverage for libFuzzer in everything the fuzz targets link.
if(ZEL_BUILD_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# zel_windows_def(<variable> <definition file>): the definition file that a
# Windows DLL of this build links with, in <variable>. 32-bit Windows: the
# file itself, whose standard-call names carry the suffix @n (the bytes of
# arguments). x64 has one calling convention and no such suffix: a copy
# derived from the file in the build folder, the suffixes dropped, same
# names, same ordinals. Each definition file stays the one list.
function(zel_windows_def variable def)
  get_filename_component(def ${def} ABSOLUTE)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${def})
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    file(READ ${def} text)
    string(REGEX REPLACE "^(;[^\n]*\n)+" "" text "${text}")
    string(REGEX REPLACE "([A-Za-z_][A-Za-z0-9_]*)@[0-9]+" "\\1" text "${text}")
    file(RELATIVE_PATH name ${PROJECT_SOURCE_DIR} ${def})
    set(def ${PROJECT_BINARY_DIR}/x64-def/${name})
    file(GENERATE OUTPUT ${def} CONTENT
      "; Made by the build from ${name} for x64: the same exports at the same\n; ordinals, by their names (x64 names carry no standard-call suffix).\n${text}")
  endif()
  set(${variable} ${def} PARENT_SCOPE)
endfunction()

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
  message(STATUS "  warnings fatal  ${ZEL_WERROR}")
  message(STATUS "  emulator        '${CMAKE_CROSSCOMPILING_EMULATOR}'")
endfunction()
