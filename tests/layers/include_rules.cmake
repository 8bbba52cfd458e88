# Who may include whom: one row per folder of the tree (or per file, where a
# folder's files stand in an order of their own), then what its sources may
# include or import. An entry ending in "/" allows a whole folder, any other
# entry one named file, "*" anything; an entry "!<file or folder/>" refuses
# what another entry of the row would allow. A source takes the row of the
# longest folder or the file that holds it; a source under no row fails the
# check, so a new folder needs its row here.
#
# C and C++ sources: every #include "...", and every #include <...> that names
# a file of the tree, is checked. Python sources: imports
# of the package zel32's own modules (relative imports, "import zel32...");
# the standard library and numpy are not checked.
#
# The library, from the bottom: platform; imaging and sensor; export and
# pipeline; interface; library. platform/host.h is the system layer of the
# tools, the recorder, the session reader, the simulator's control binding
# and the benchmarks, never of the library. Beside the library: session/
# (the session folder format), the simulated driver and its control binding,
# the recording driver, the program that hosts a driver in a process of its
# own (driver_host/, with the library's side of that bridge in
# sensor/bridge/), and the programs that
# use the library only through zel32.h and its exports (tools/, examples/),
# each with a few named headers of its own kind; tools/ may also use the
# export modules that are no part of the library (all but the bitmap).
set(zel_include_rules
  "include/           : include/"
  "platform/          : platform/ include/"
  "imaging/           : imaging/ platform/ include/ !platform/host.h"
  "sensor/            : sensor/ platform/ include/ !platform/host.h"
  "export/            : export/ imaging/ platform/ include/ !platform/host.h"
  "pipeline/           : pipeline/ imaging/ sensor/ platform/ include/ !platform/host.h"
  "interface/         : interface/ pipeline/ export/ imaging/ sensor/ platform/ include/ !platform/host.h"
  "library/           : library/ interface/ pipeline/ export/ imaging/ sensor/ platform/ include/ !platform/host.h"
  "session/           : session/ sensor/isensor.h platform/host.h include/"
  # The control section on Windows makes its named objects as the bridge makes its sections.
  "simulator/         : simulator/ session/ sensor/isensor.h imaging/frame_rules.h platform/bridge.h include/ !simulator/control/"
  "simulator/control/ : simulator/control/ simulator/morva_control.h session/ platform/host.h include/"
  "recorder/          : recorder/ session/ sensor/isensor.h platform/host.h include/"
  "tools/             : tools/ session/ simulator/morva_control.h imaging/frame_rules.h platform/host.h include/ export/ !export/bitmap.h"
  # driver-check drives a sensor driver itself, through the driver's binary
  # interface; it names the operations as the session log does.
  "tools/driver_check.h   : tools/ session/ sensor/isensor.h platform/host.h include/"
  "tools/driver_check.cpp : tools/ session/ sensor/isensor.h platform/host.h include/"
  # The host drives the driver through the same binding as the library.
  "driver_host/       : driver_host/ sensor/isensor.h sensor/sensor_driver.h sensor/bridge/ platform/ include/ !platform/host.h"
  "examples/          : include/"
  "bench/             : bench/ pipeline/ imaging/ sensor/ platform/ simulator/control/ simulator/morva_control.h simulator/generators/ tests/support/ include/"
  "tests/             : *"
  # The Python package, module by module: each imports only modules above it
  # in this list, so that no import runs in a loop. A module without a row of
  # its own stands between frame.py and scanner.py.
  "python/zel32/             : python/zel32/_status.py python/zel32/errors.py python/zel32/_native.py python/zel32/_files.py python/zel32/frame.py"
  "python/zel32/_status.py   :"
  "python/zel32/_version.py  :"
  "python/zel32/_installed.py :"
  "python/zel32/_files.py    :"
  "python/zel32/record.py    :"
  "python/zel32/errors.py    : python/zel32/_status.py"
  "python/zel32/_native.py   : python/zel32/_status.py python/zel32/errors.py python/zel32/_installed.py"
  "python/zel32/frame.py     : python/zel32/_status.py python/zel32/errors.py python/zel32/_native.py python/zel32/_files.py python/zel32/record.py"
  "python/zel32/scanner.py   : python/zel32/_status.py python/zel32/errors.py python/zel32/_native.py python/zel32/_files.py python/zel32/frame.py"
  "python/zel32/__init__.py  : python/zel32/"
  "python/tests/      : *"
)

# Headers that the build writes, found on every target's include path.
set(zel_generated_headers "zel32_version.h:include/zel32_version.h")
