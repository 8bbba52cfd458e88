# Feeds check_layers.cmake one small tree per case, each with a single planted
# source, and expects the verdict of the case: the checker must refuse what
# the include rules forbid (also when spelled with "..", or hidden in a
# multi-line import) and must accept what they allow. Run as
#   cmake -DWORK=<scratch folder> -P planted_includes.cmake
cmake_minimum_required(VERSION 3.20)
if(NOT WORK)
  message(FATAL_ERROR "planted_includes.cmake: give -DWORK=<scratch folder>")
endif()
set(checker ${CMAKE_CURRENT_LIST_DIR}/check_layers.cmake)

# verdict | planted file | its text
set(cases
  "refused  | tools/serve_board.cpp          | #include \"imaging/image.h\""
  "refused  | tools/serve_board.cpp          | #include \"../pipeline/pipeline.h\""
  "refused  | tools/serve_board.cpp          | #include <imaging/image.h>"
  "accepted | tools/serve_board.cpp          | #include <zel32.h>\n#include <string>\n#include <windows.h>"
  "refused  | tools/zelcap_main.cpp          | #include \"sensor/isensor.h\""
  "refused  | tools/zelcap_main.cpp          | #include \"export/bitmap.h\""
  "accepted | tools/zelcap_main.cpp          | #include \"export/record.h\""
  "accepted | tools/serve_board.cpp          | #include \"imaging/frame_rules.h\"\n#include \"platform/host.h\"\n#include \"session/session_log.h\"\n#include \"zel32.h\""
  "accepted | tools/serve_board.cpp          | #include \"image_file.h\""
  "refused  | imaging/histo.cpp              | #include \"pipeline/pipeline.h\""
  "refused  | imaging/histo.cpp              | #include \"platform/host.h\""
  "accepted | imaging/histo.cpp              | #include \"platform/platform.h\"\n#include \"zel32.h\""
  "refused  | interface/scanner.cpp          | #include \"library/process.h\""
  "refused  | pipeline/pipeline.cpp           | #include \"interface/scanner.h\""
  "accepted | session/session_log.cpp        | #include \"platform/host.h\"\n#include \"session/session_log.h\""
  "refused  | session/session_log.cpp        | #include \"platform/platform.h\""
  "refused  | simulator/driver.cpp           | #include \"sensor/sensor_driver.h\""
  "refused  | simulator/generators/print.cpp | #include \"simulator/control/sim_driver.h\""
  "accepted | simulator/driver.cpp           | #include \"sensor/isensor.h\"\n#include \"imaging/frame_rules.h\""
  "accepted | simulator/control/sim_driver.cpp | #include \"platform/host.h\"\n#include \"simulator/morva_control.h\""
  "refused  | simulator/control/sim_driver.cpp | #include \"simulator/simulation.h\""
  "refused  | recorder/recorder.cpp          | #include \"simulator/simulation.h\""
  "accepted | driver_host/host_main.cpp      | #include \"sensor/bridge/protocol.h\"\n#include \"sensor/isensor.h\"\n#include \"platform/platform.h\""
  "refused  | driver_host/host_main.cpp      | #include \"interface/scanner.h\""
  "refused  | examples/info.c                | #include \"interface/scanner.h\""
  "refused  | bench/workloads.cpp            | #include \"interface/scanner.h\""
  "accepted | tests/pipeline/ring_test.cpp    | #include \"pipeline/pipeline.h\"\n#include \"tools/image_file.h\""
  "refused  | newfolder/thing.cpp            | #include \"zel32.h\""
  "refused  | python/zel32/errors.py         | from ._native import lock"
  "refused  | python/zel32/errors.py         | from . import _native"
  "refused  | python/zel32/_status.py        | import zel32.errors"
  "refused  | python/zel32/frame.py          | from . import (_files,\n    scanner)"
  "refused  | python/zel32/record.py         | from .scanner import Scanner"
  "accepted | python/zel32/helpers.py        | import os\nfrom .frame import Frame\nfrom . import errors"
  "refused  | python/zel32/record.py         | from .frame import Frame"
  "accepted | python/zel32/errors.py         | \"\"\"Example: from ._native import load\"\"\"\nfrom ._status import ZEL_OK"
  "accepted | python/zel32/scanner.py        | from . import _native\nfrom .frame import Frame\nimport numpy as np"
)

set(failures "")
set(number 0)
foreach(case IN LISTS cases)
  math(EXPR number "${number} + 1")
  if(NOT case MATCHES "^(accepted|refused) *\\| *([^ |]+) *\\| (.*)$")
    message(FATAL_ERROR "case ${number} is malformed: ${case}")
  endif()
  set(verdict ${CMAKE_MATCH_1})
  set(file ${CMAKE_MATCH_2})
  set(text "${CMAKE_MATCH_3}")
  set(tree ${WORK}/case-${number})
  file(REMOVE_RECURSE ${tree})
  # A few files that the planted one names, then the planted file.
  foreach(present tools/image_file.h include/zel32.h imaging/image.h python/zel32/scanner.py python/zel32/errors.py)
    file(WRITE ${tree}/${present} "")
  endforeach()
  file(WRITE ${tree}/${file} "${text}\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${tree} -P ${checker}
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(verdict STREQUAL "refused")
    if(status EQUAL 0)
      list(APPEND failures "case ${number}: ${file} with '${text}' was accepted")
    elseif(NOT output MATCHES "refuse:.*${file}: ")
      list(APPEND failures "case ${number}: ${file} was refused without naming it:\n${output}")
    endif()
  elseif(NOT status EQUAL 0)
    list(APPEND failures "case ${number}: ${file} with '${text}' was refused:\n${output}")
  endif()
endforeach()

if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "${text}")
endif()
message(STATUS "${number} planted trees judged as expected")
