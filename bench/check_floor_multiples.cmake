# Runs imaging_bench with its rows in random order and checks that every
# row's time, mean, median and min carries its multiple of the floor,
# whether it ran before or after the floor. (With ten rows beside the floor,
# the floor completes first in about one run of eleven: a reporter that
# hands rows on before it knows the floor fails the others.)
#   cmake -DBENCH=<imaging_bench> -P check_floor_multiples.cmake
execute_process(
  COMMAND "${BENCH}" "--benchmark_filter=^BM_(Floor|Rotate180|Sample|SampleAndMeasure|Measure|Warp|WarpStretched|Contrast|ApplyTable|ChainMode0|ChainMode1)$"
          --benchmark_enable_random_interleaving=true --benchmark_repetitions=3
          --benchmark_min_time=0.001 --benchmark_format=json
  OUTPUT_VARIABLE report
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "imaging_bench exited with ${status}")
endif()
string(JSON count LENGTH "${report}" benchmarks)
if(count LESS 6)
  message(FATAL_ERROR "imaging_bench reported ${count} entries:\n${report}")
endif()
math(EXPR last "${count} - 1")
set(missing "")
foreach(i RANGE ${last})
  string(JSON name GET "${report}" benchmarks ${i} name)
  string(JSON kind ERROR_VARIABLE noKind GET "${report}" benchmarks ${i} aggregate_name)
  if(noKind)
    set(kind "")
  endif()
  if(kind STREQUAL "" OR kind STREQUAL "mean" OR kind STREQUAL "median" OR kind STREQUAL "min")
    string(JSON multiple ERROR_VARIABLE noMultiple GET "${report}" benchmarks ${i} x_floor)
    if(noMultiple)
      list(APPEND missing "${name}")
    endif()
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "no x_floor on: ${missing}")
endif()
message(STATUS "${count} entries, every one with its floor multiple")
