# Records a capture pattern through the recording driver with the simulated
# scanner as the real driver (grab failures injected, a mode switch, a
# continuous run), replays the session through the library, and checks that
# the driver calls are identical and that every status and image of either
# run is explained by the recorded session; then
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
#
# In a single capture the worker grabs on until the application's thread
# takes its frame and halts it. When that thread slept long enough (a loaded
# machine) for the worker to go on past the frame into a failed grab, the
# capture failed for a reason that no replay repeats: the application's pace
# is not in the session. Such a recording is made again.
function(slept_through_frame log_file result)
  file(STRINGS ${log_file} calls REGEX "^call ")
  set(framed FALSE)
  set(${result} FALSE PARENT_SCOPE)
  foreach(c IN LISTS calls)
    if(c MATCHES " SetConfigA 10 = ") # the continuous run
      break()
    elseif(c MATCHES " SetAcquisition 0 0 = ")
      set(framed FALSE)
    elseif(c MATCHES " Grab [^=]*= 0 frame ")
      set(framed TRUE)
    elseif(framed AND c MATCHES " Grab [^=]*= (-?[0-9]+)$" AND NOT CMAKE_MATCH_1 MATCHES "^5[78]$")
      set(${result} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()
foreach(attempt RANGE 1 5)
  file(REMOVE_RECURSE ${WORK}/sessions ${WORK}/recorded)
  file(MAKE_DIRECTORY ${WORK}/recorded)
  run(record ENV ${sim} MORVA_RECORD_DIR=sessions COMMAND ${WORK}/rec/${pattern_name} recorded ${record_module})
  if(NOT record_rc EQUAL 0 OR NOT EXISTS ${WORK}/sessions/session-0001/session.log)
    message(FATAL_ERROR "recording failed\n${record_report}")
  endif()
  slept_through_frame(${WORK}/sessions/session-0001/session.log slept)
  if(NOT slept)
    break()
  endif()
  message(STATUS "recording ${attempt}: a single capture's thread slept while the worker grabbed past its frame "
    "into a failed grab; recording again")
endforeach()
if(slept)
  message(FATAL_ERROR "five recordings in a row had a single capture whose thread slept past its frame")
endif()
file(READ ${WORK}/recorded/statuses.txt recorded_statuses)
foreach(expected "init 0" "mode 0" "capture 1" "capture 0" "start 0")
  if(NOT recorded_statuses MATCHES "${expected}")
    message(FATAL_ERROR "the recorded run lacks \"${expected}\"\n${recorded_statuses}\n${record_report}")
  endif()
endforeach()
file(READ ${WORK}/sessions/session-0001/session.log log)
if(NOT log MATCHES "^morva-session 2\n" OR NOT log MATCHES "\ncall [0-9]+ [0-9]+ [0-9]+ 2 Grab \\* 300 0 0 = 1\n"
   OR NOT log MATCHES "\nend [0-9]+ [0-9]+\n$"
   OR NOT log MATCHES " = 0 frame frame-000001\\.pgm [0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]\n")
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
# The driver calls are identical up to the continuous run (its SetConfigA 10)
# and at the end. Within the run, which capture meets a failed grab follows
# the worker's pace, and with it whether the library reopens the sensor after
# the worker's Close; the session scene holds that part to the recording.
file(READ ${WORK}/recorded/calls.txt a)
file(READ ${WORK}/replayed/calls.txt b)
string(FIND "${a}" "\n8 10\n" a_run)
string(FIND "${b}" "\n8 10\n" b_run)
string(SUBSTRING "${a}" 0 ${a_run} a_head)
string(SUBSTRING "${b}" 0 ${b_run} b_head)
string(REGEX MATCH "[^\n]*\n$" a_last "${a}")
string(REGEX MATCH "[^\n]*\n$" b_last "${b}")
if(a_run LESS 0 OR NOT a_head STREQUAL b_head OR NOT a_last STREQUAL b_last)
  message(FATAL_ERROR "calls.txt differs\n--- recorded\n${a}\n--- replayed\n${b}\n${replay_report}")
endif()

# Which frame a capture takes, and so which capture meets a failed grab,
# follows the moments at which the worker's grabs fall between the
# application's calls: on the recording machine and on the replaying one.
# So both runs are held to what the session explains, not to one sequence:
# every delivered raw frame is a recorded frame, later in the log than the
# one before it; every failed capture meets a recorded failed grab, or waits
# in vain once the recorded frames are used up (replay answers further grabs
# with no frame); and where both runs took the same frame for the same call
# they delivered the same image.
file(STRINGS ${WORK}/sessions/session-0001/session.log grabs REGEX "^call [0-9]+ [0-9]+ [0-9]+ [0-9]+ Grab ")
set(recorded_frames "")
set(failed_grabs 0)
foreach(grab IN LISTS grabs)
  if(grab MATCHES "= 0 frame (frame-[0-9]+\\.pgm)")
    file(READ ${WORK}/sessions/session-0001/${CMAKE_MATCH_1} pixels OFFSET 15 HEX) # after "P5\n248 292\n255\n"
    string(SHA256 digest "${pixels}")
    list(APPEND recorded_frames ${digest})
  elseif(NOT grab MATCHES "= 57$")
    math(EXPR failed_grabs "${failed_grabs} + 1")
  endif()
endforeach()
list(LENGTH recorded_frames frame_count)

# explain(<run>): sets <run>_lines (the status lines with capture statuses
# left out), <run>_frame_<line> (the frame's digest) and <run>_image_<line>
# (the image file) for each line that delivered an image, <run>_images.
function(explain run report)
  file(STRINGS ${WORK}/${run}/statuses.txt lines)
  set(shape "")
  set(line_number 0)
  set(image 0)
  set(next 0)
  set(failures 0)
  set(frame "")
  foreach(line IN LISTS lines)
    math(EXPR line_number "${line_number} + 1")
    set(name ${image})
    if(image LESS 10)
      set(name 0${image})
    endif()
    if(line MATCHES "^capture ([0-9]+)$")
      list(APPEND shape capture)
      if(CMAKE_MATCH_1 EQUAL 0)
        file(READ ${WORK}/${run}/frame-${name}.raw pixels HEX)
        string(SHA256 frame "${pixels}")
        list(SUBLIST recorded_frames ${next} -1 rest)
        list(FIND rest ${frame} at)
        if(at LESS 0)
          message(FATAL_ERROR "${run}: capture at line ${line_number} delivered a frame that is not among the "
            "recorded frames after frame ${next}\n${report}")
        endif()
        math(EXPR next "${next} + ${at} + 1")
      elseif(CMAKE_MATCH_1 EQUAL 1)
        if(next LESS frame_count)
          math(EXPR failures "${failures} + 1")
        endif()
        continue()
      else()
        message(FATAL_ERROR "${run}: \"${line}\" at line ${line_number}\n${report}")
      endif()
    elseif(line STREQUAL "forensic 0")
      list(APPEND shape "${line}")
    else()
      list(APPEND shape "${line}")
      continue()
    endif()
    set(${run}_frame_${line_number} ${frame} PARENT_SCOPE)
    set(${run}_image_${line_number} ${WORK}/${run}/image-${name}.raw PARENT_SCOPE)
    math(EXPR image "${image} + 1")
  endforeach()
  if(failures GREATER failed_grabs)
    message(FATAL_ERROR "${run}: ${failures} captures failed while recorded frames were left; "
      "the session has ${failed_grabs} failed grabs\n${report}")
  endif()
  set(${run}_lines "${shape}" PARENT_SCOPE)
  set(${run}_images ${image} PARENT_SCOPE)
endfunction()
explain(recorded "${record_report}")
explain(replayed "${replay_report}")
if(NOT recorded_lines STREQUAL replayed_lines OR recorded_images LESS 8)
  file(READ ${WORK}/recorded/statuses.txt a)
  file(READ ${WORK}/replayed/statuses.txt b)
  message(FATAL_ERROR "statuses differ beyond captures\n--- recorded\n${a}\n--- replayed\n${b}\n${replay_report}")
endif()
set(same_frames 0)
list(LENGTH recorded_lines line_count)
foreach(line RANGE 1 ${line_count})
  if(DEFINED recorded_frame_${line} AND "${recorded_frame_${line}}" STREQUAL "${replayed_frame_${line}}")
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${recorded_image_${line}} ${replayed_image_${line}}
      RESULT_VARIABLE differ)
    if(differ)
      message(FATAL_ERROR "statuses.txt line ${line}: the same frame, other images in recording and replay "
        "(${recorded_image_${line}}, ${replayed_image_${line}})\n${replay_report}")
    endif()
    math(EXPR same_frames "${same_frames} + 1")
  endif()
endforeach()
message(STATUS "${recorded_images} images recorded, ${replayed_images} replayed, ${same_frames} of the same frame "
  "and identical; ${failed_grabs} failed grabs in the session")

# zelcap replay-check on the session.
set(check_env "")
if(NOT WINDOWS)
  set(check_env LD_LIBRARY_PATH=${bin})
endif()
# Whatever the moment at which the library's driver calls fall: a check
# during which the session scene saw the library depart claims no match.
function(no_match_after_departure name report)
  if(check_err MATCHES "the library departs from the session" AND check_out MATCHES "match the recording")
    message(FATAL_ERROR "${name}: the session scene saw a departure, yet a match is claimed\n${report}")
  endif()
endfunction()
run(check ENV ${check_env} COMMAND ${ZELCAP} replay-check sessions/session-0001)
no_match_after_departure("replay-check of the recorded session" "${check_report}")
if(NOT check_rc EQUAL 0 OR NOT check_out MATCHES "statuses and frames match the recording")
  message(FATAL_ERROR "replay-check of the recorded session\n${check_report}")
endif()

# Changed copies: a clear message, no crash, never a match where anything
# differs or nothing could be compared. Each case is checked on standard
# output and error together.
function(variant name expect_rc message_regex)
  set(copy ${WORK}/damaged-${name})
  file(COPY ${WORK}/sessions/session-0001/ DESTINATION ${copy})
  set(log_file ${copy}/session.log)
  file(READ ${log_file} text)
  set(original "${text}")
  if(name STREQUAL "truncated")
    string(LENGTH "${text}" length)
    math(EXPR half "${length} / 2")
    string(SUBSTRING "${text}" 0 ${half} text)
    string(FIND "${text}" "\n" last REVERSE)
    math(EXPR keep "${last} + 1")
    string(SUBSTRING "${text}" 0 ${keep} text)
    string(APPEND text "call 999 1")
  elseif(name STREQUAL "version")
    string(REPLACE "morva-session 2" "morva-session 7" text "${text}")
  elseif(name STREQUAL "version_1")
    # As an older recording driver wrote it: no checksums.
    string(REPLACE "morva-session 2" "morva-session 1" text "${text}")
    string(REGEX REPLACE "( frame frame-[0-9]+\\.pgm) [0-9a-f]+\n" "\\1\n" text "${text}")
  elseif(name STREQUAL "escape")
    string(REGEX REPLACE "frame frame-000002.pgm" "frame ../../rec/frame-000002.pgm" text "${text}")
  elseif(name STREQUAL "departure")
    # A driver call that the library makes whatever the application does, and
    # whatever the worker's pace, recorded with other arguments: the replay
    # departs there on every machine. The last one of the session, so that no
    # later call of its kind draws the replay far ahead.
    string(FIND "${text}" " SetFrameSize 248 292 = " at REVERSE)
    if(at LESS 0)
      message(FATAL_ERROR "the recorded session has no SetFrameSize")
    endif()
    string(SUBSTRING "${text}" 0 ${at} head)
    string(LENGTH " SetFrameSize 248 292 = " skip)
    math(EXPR rest "${at} + ${skip}")
    string(SUBSTRING "${text}" ${rest} -1 tail)
    set(text "${head} SetFrameSize 248 290 = ${tail}")
  elseif(name STREQUAL "missing_frame")
    file(REMOVE ${copy}/frame-000002.pgm)
  elseif(name STREQUAL "short_frame")
    file(WRITE ${copy}/frame-000002.pgm "P5\n248 292\n255\n")
  elseif(name STREQUAL "changed_frame")
    # Whole and of the right size, but not the bytes recorded.
    file(COPY_FILE ${copy}/frame-000001.pgm ${copy}/frame-000002.pgm)
  elseif(name STREQUAL "log_directory")
    file(REMOVE ${log_file})
    file(MAKE_DIRECTORY ${log_file})
  elseif(name STREQUAL "frame_link")
    # The right bytes, but outside the folder.
    file(REMOVE ${copy}/frame-000002.pgm)
    file(CREATE_LINK ${WORK}/sessions/session-0001/frame-000002.pgm ${copy}/frame-000002.pgm SYMBOLIC)
  elseif(name MATCHES "^(frame|log)_fifo$")
    set(fifo ${copy}/frame-000002.pgm)
    if(name STREQUAL "log_fifo")
      set(fifo ${log_file})
    endif()
    file(REMOVE ${fifo})
    execute_process(COMMAND mkfifo ${fifo} RESULT_VARIABLE made)
    if(NOT made EQUAL 0)
      message(FATAL_ERROR "cannot make a FIFO")
    endif()
  elseif(name STREQUAL "empty")
    set(text "")
  endif()
  if(NOT text STREQUAL original)
    file(WRITE ${log_file} "${text}")
  endif()
  run(check ENV ${check_env} COMMAND ${ZELCAP} replay-check damaged-${name})
  no_match_after_departure("session \"${name}\"" "${check_report}")
  if(NOT check_rc EQUAL ${expect_rc} OR NOT "${check_out}${check_err}" MATCHES "${message_regex}")
    message(FATAL_ERROR "session \"${name}\": expected exit ${expect_rc} and \"${message_regex}\"\n${check_report}")
  endif()
  if(NOT expect_rc EQUAL 0 AND check_out MATCHES "match the recording")
    message(FATAL_ERROR "session \"${name}\": a match is claimed\n${check_report}")
  endif()
  # The session scene replays what it can and says what is wrong (a FIFO
  # must not make it wait).
  run(replay ENV ${check_env} MORVA_SIM_SCENE=session MORVA_SIM_SESSION_DIR=damaged-${name}
    COMMAND ${ZELCAP} capture --mode 1 -o damaged-${name}.bmp)
  if(NOT replay_rc MATCHES "^[0-9]+$" OR replay_rc GREATER 13 OR NOT replay_err MATCHES "morva simulator: ")
    message(FATAL_ERROR "session scene on damaged session \"${name}\"\n${replay_report}")
  endif()
endfunction()
variant(truncated 8 "is damaged: session.log line [0-9]+: ")
variant(version 8 "format version 7; this build reads versions 1 to 2")
variant(escape 8 "frame names are frame-<digits>.pgm")
variant(missing_frame 8 "frame-000002.pgm is missing \\(session.log line [0-9]+\\)")
variant(short_frame 8 "frame-000002.pgm is cut short")
variant(changed_frame 8 "frame-000002.pgm does not match the checksum recorded for it[^\n]*\\(session.log line [0-9]+\\)")
variant(log_directory 8 "session.log in \"damaged-log_directory\" is not a regular file \\(a directory\\)")
variant(empty 8 "session.log is empty")
variant(departure 9 "session.log line [0-9]+: the library departs from the session here[^\n]*\n.*differences?: the replay differs")
variant(version_1 0 "statuses and frames match the recording.*format version 1, whose frames carry no checksum")
if(NOT WINDOWS)
  variant(frame_link 8 "frame-000002.pgm is not a regular file \\(a symbolic link\\) \\(session.log line [0-9]+\\)")
  variant(frame_fifo 8 "frame-000002.pgm is not a regular file \\(a FIFO\\)")
  variant(log_fifo 8 "session.log in \"damaged-log_fifo\" is not a regular file \\(a FIFO\\)")
endif()
run(check ENV ${check_env} COMMAND ${ZELCAP} replay-check rec)
if(NOT check_rc EQUAL 8 OR NOT check_err MATCHES "no session.log in \"rec\"")
  message(FATAL_ERROR "a folder without a session\n${check_report}")
endif()
# A session without a frame to compare (ZelInit failed): no match is claimed.
run(check ENV ${check_env} COMMAND ${ZELCAP} replay-check missing-sessions/session-0001)
if(NOT check_rc EQUAL 8 OR NOT check_out MATCHES "0 frames compared: statuses match, but no frame could be compared: no match is claimed")
  message(FATAL_ERROR "a session without frames\n${check_report}")
endif()
