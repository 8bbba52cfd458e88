# Records a capture pattern through the recording driver with the simulated
# scanner as the real driver (grab failures injected, a mode switch, a
# continuous run), replays the session through the library, and checks that
# statuses, the driver calls and the delivered images are identical; then
# checks zelcap replay-check on it and on damaged copies of it.
#   PATTERN ZELCAP ZEL32 RECORDER SIMULATOR  the built files
#   WINDOWS 1 for the cross build           EMULATOR  its runner
#   WORK    scratch folder
cmake_policy(VERSION 3.20)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/rec ${WORK}/recorded ${WORK}/recorded-missing ${WORK}/replayed)

# The application's folder while recording: the program, the library, the
# recording driver under the driver's name and the real driver beside it.
get_filename_component(bin ${ZEL32} DIRECTORY)
get_filename_component(pattern_name ${PATTERN} NAME)
get_filename_component(zelcap_name ${ZELCAP} NAME)
get_filename_component(recorder_name ${RECORDER} NAME)
get_filename_component(zel32_name ${ZEL32} NAME)
file(COPY ${PATTERN} ${ZELCAP} ${ZEL32} ${RECORDER} DESTINATION ${WORK}/rec)
if(WINDOWS)
  set(real_name morva-real.dll)
  set(record_module morva-real.dll)
  set(replay_module morva.dll)
  set(path_env "")
else()
  set(real_name libmorva-real.so)
  set(record_module ${WORK}/rec/libmorva-real.so)
  set(replay_module ${bin}/libmorva.so)
endif()
file(COPY_FILE ${SIMULATOR} ${WORK}/rec/${real_name})

function(run name) # run(<name> ENV ... COMMAND ...): output in ${name}_rc, _out, _err
  cmake_parse_arguments(R "" "" "ENV;COMMAND" ${ARGN})
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${R_ENV} ${EMULATOR} ${R_COMMAND}
    WORKING_DIRECTORY ${WORK} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${name}_rc "${rc}" PARENT_SCOPE)
  set(${name}_out "${out}" PARENT_SCOPE)
  set(${name}_err "${err}" PARENT_SCOPE)
  set(${name}_report "${name}: exit ${rc}\n--- stdout\n${out}\n--- stderr\n${err}" PARENT_SCOPE)
endfunction()

# Record. Every tenth of a second a numbered frame; after every three
# frames a grab fails.
set(sim MORVA_SIM_SEED=5 MORVA_SIM_COUNTER=on MORVA_SIM_PERIOD_MS=100 MORVA_SIM_FAULT_GRAB_EVERY=3)
if(NOT WINDOWS)
  list(APPEND sim LD_LIBRARY_PATH=${WORK}/rec)
endif()
run(record ENV ${sim} MORVA_RECORD_DIR=sessions COMMAND ${WORK}/rec/${pattern_name} recorded ${record_module})
if(NOT record_rc EQUAL 0 OR NOT EXISTS ${WORK}/sessions/session-0001/session.log)
  message(FATAL_ERROR "recording failed\n${record_report}")
endif()
file(READ ${WORK}/recorded/statuses.txt recorded_statuses)
foreach(expected "init 0" "mode 0" "capture 1" "capture 0" "start 0")
  if(NOT recorded_statuses MATCHES "${expected}")
    message(FATAL_ERROR "the recorded run lacks \"${expected}\"\n${recorded_statuses}\n${record_report}")
  endif()
endforeach()
file(READ ${WORK}/sessions/session-0001/session.log log)
if(NOT log MATCHES "^morva-session 1\n" OR NOT log MATCHES "\ncall [0-9]+ [0-9]+ [0-9]+ 2 Grab \\* 300 0 0 = 1\n"
   OR NOT log MATCHES "\nend [0-9]+ [0-9]+\n$")
  message(FATAL_ERROR "unexpected session log\n${log}")
endif()

# A real driver that is missing fails ZelInit as it would without the
# recording driver, and the log says why.
run(missing ENV ${sim} MORVA_RECORD_DIR=missing-sessions MORVA_RECORD_DRIVER=no-such-driver
  COMMAND ${WORK}/rec/${pattern_name} recorded-missing)
file(READ ${WORK}/recorded-missing/statuses.txt missing_statuses)
file(READ ${WORK}/missing-sessions/session-0001/session.log missing_log)
if(NOT missing_rc EQUAL 0 OR NOT missing_statuses STREQUAL "init 1\n"
   OR NOT missing_log MATCHES "note the real driver \"[^\n]*no-such-driver\" cannot be loaded[^\n]*\n(thread [^\n]*\n)?call 1 [0-9]+ [0-9]+ 1 CreateISensor = 1\n")
  message(FATAL_ERROR "a missing real driver\n${missing_statuses}\n${missing_log}\n${missing_report}")
endif()

# Replay through the library with the simulated scanner's session scene.
set(replay_env MORVA_SIM_SCENE=session MORVA_SIM_SESSION_DIR=sessions/session-0001)
if(NOT WINDOWS)
  list(APPEND replay_env LD_LIBRARY_PATH=${bin})
endif()
run(replay ENV ${replay_env} COMMAND ${PATTERN} replayed ${replay_module})
if(NOT replay_rc EQUAL 0 OR replay_err MATCHES "departs|damaged|cannot")
  message(FATAL_ERROR "replay failed or departed from the recording\n${replay_report}")
endif()
foreach(file statuses.txt calls.txt)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK}/recorded/${file} ${WORK}/replayed/${file}
    RESULT_VARIABLE differ)
  if(differ)
    file(READ ${WORK}/recorded/${file} a)
    file(READ ${WORK}/replayed/${file} b)
    message(FATAL_ERROR "${file} differs\n--- recorded\n${a}\n--- replayed\n${b}\n${replay_report}")
  endif()
endforeach()
file(GLOB recorded_images RELATIVE ${WORK}/recorded ${WORK}/recorded/image-*.raw)
file(GLOB replayed_images RELATIVE ${WORK}/replayed ${WORK}/replayed/image-*.raw)
list(LENGTH recorded_images count)
if(count LESS 8 OR NOT "${recorded_images}" STREQUAL "${replayed_images}")
  message(FATAL_ERROR "images: recorded ${recorded_images}, replayed ${replayed_images}")
endif()
foreach(image ${recorded_images})
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK}/recorded/${image} ${WORK}/replayed/${image}
    RESULT_VARIABLE differ)
  if(differ)
    message(FATAL_ERROR "${image} differs between recording and replay\n${replay_report}")
  endif()
endforeach()

# zelcap replay-check on the session.
set(check_env "")
if(NOT WINDOWS)
  set(check_env LD_LIBRARY_PATH=${bin})
endif()
run(check ENV ${check_env} COMMAND ${ZELCAP} replay-check sessions/session-0001)
if(NOT check_rc EQUAL 0 OR NOT check_out MATCHES "statuses and frames match the recording")
  message(FATAL_ERROR "replay-check of the recorded session\n${check_report}")
endif()

# Damaged copies: a clear message, no crash, never a match.
function(damaged name expect_rc message_regex)
  set(copy ${WORK}/damaged-${name})
  file(COPY ${WORK}/sessions/session-0001/ DESTINATION ${copy})
  set(log_file ${copy}/session.log)
  file(READ ${log_file} text)
  if(name STREQUAL "truncated")
    string(LENGTH "${text}" length)
    math(EXPR half "${length} / 2")
    string(SUBSTRING "${text}" 0 ${half} text)
    string(FIND "${text}" "\n" last REVERSE)
    math(EXPR keep "${last} + 1")
    string(SUBSTRING "${text}" 0 ${keep} text)
    string(APPEND text "call 999 1")
  elseif(name STREQUAL "version")
    string(REPLACE "morva-session 1" "morva-session 7" text "${text}")
  elseif(name STREQUAL "escape")
    string(REGEX REPLACE "frame frame-000002.pgm" "frame ../../rec/frame-000002.pgm" text "${text}")
  elseif(name STREQUAL "missing_frame")
    file(REMOVE ${copy}/frame-000002.pgm)
  elseif(name STREQUAL "short_frame")
    file(WRITE ${copy}/frame-000002.pgm "P5\n248 292\n255\n")
  elseif(name STREQUAL "empty")
    set(text "")
  endif()
  if(NOT name MATCHES "frame$")
    file(WRITE ${log_file} "${text}")
  endif()
  run(check ENV ${check_env} COMMAND ${ZELCAP} replay-check damaged-${name})
  if(NOT check_rc EQUAL ${expect_rc} OR NOT check_err MATCHES "${message_regex}")
    message(FATAL_ERROR "damaged session \"${name}\": expected exit ${expect_rc} and \"${message_regex}\"\n${check_report}")
  endif()
  # The session scene replays what it can and says what is wrong.
  run(replay ENV ${check_env} MORVA_SIM_SCENE=session MORVA_SIM_SESSION_DIR=damaged-${name}
    COMMAND ${ZELCAP} capture --mode 1 -o damaged-${name}.bmp)
  if(NOT replay_rc MATCHES "^[0-9]+$" OR replay_rc GREATER 13 OR NOT replay_err MATCHES "morva simulator: ")
    message(FATAL_ERROR "session scene on damaged session \"${name}\"\n${replay_report}")
  endif()
endfunction()
damaged(truncated 8 "is damaged: session.log line [0-9]+: ")
damaged(version 8 "format version 7; this build reads version 1")
damaged(escape 8 "frame names are frame-<digits>.pgm")
damaged(missing_frame 8 "frame-000002.pgm is missing \\(session.log line [0-9]+\\)")
damaged(short_frame 8 "frame-000002.pgm is cut short")
damaged(empty 8 "session.log is empty")
run(check ENV ${check_env} COMMAND ${ZELCAP} replay-check rec)
if(NOT check_rc EQUAL 8 OR NOT check_err MATCHES "no session.log in \"rec\"")
  message(FATAL_ERROR "a folder without a session\n${check_report}")
endif()
