# The folders every test runs with as XDG_DATA_HOME (FOLDERS/data) and TMPDIR (FOLDERS/tmp; the
# programs that are no test executable, such as the fuzz replays, get FOLDERS/programs, where no
# test executable removes what ended processes left), and the temporary folder the suite was
# started with (the caller's TMPDIR, else /tmp), in which no test may leave a home folder of its
# own ("quellmark-home-PID-...").
#   cmake -D MODE=snapshot -D FOLDERS=dir -P test_folders.cmake  notes the home folders already in
#                                                               the caller's temporary folder
#   cmake -D MODE=prepare -D FOLDERS=dir -P test_folders.cmake   makes the test folders, empty
#   cmake -D MODE=check -D FOLDERS=dir -P test_folders.cmake     fails naming what is left in them,
#                                                               and any home folder that a process
#                                                               of this run left in the caller's
#                                                               temporary folder
# CTest runs the snapshot as it reads the test list, before any test executable runs (even the
# runs that only list an executable's tests).
cmake_minimum_required(VERSION 3.20)
set(snapshot_file ${FOLDERS}-caller-tmp.txt)
if(DEFINED ENV{TMPDIR} AND NOT "$ENV{TMPDIR}" STREQUAL "")
  set(caller_tmp "$ENV{TMPDIR}")
else()
  set(caller_tmp /tmp)
endif()

# The home folders in the caller's temporary folder whose process has ended (a running one may be
# another suite's).
function(ended_homes out)
  file(GLOB homes LIST_DIRECTORIES true RELATIVE ${caller_tmp} ${caller_tmp}/quellmark-home-*)
  set(ended)
  foreach(home ${homes})
    if(home MATCHES "^quellmark-home-([0-9]+)-" AND NOT EXISTS /proc/${CMAKE_MATCH_1})
      list(APPEND ended ${home})
    endif()
  endforeach()
  set(${out} ${ended} PARENT_SCOPE)
endfunction()

if(MODE STREQUAL "snapshot")
  file(GLOB homes LIST_DIRECTORIES true RELATIVE ${caller_tmp} ${caller_tmp}/quellmark-home-*)
  file(WRITE ${snapshot_file} "${homes}")
elseif(MODE STREQUAL "prepare")
  file(REMOVE_RECURSE ${FOLDERS})
  file(MAKE_DIRECTORY ${FOLDERS}/data ${FOLDERS}/tmp ${FOLDERS}/programs)
elseif(MODE STREQUAL "check")
  file(GLOB_RECURSE left LIST_DIRECTORIES true RELATIVE ${FOLDERS} ${FOLDERS}/data/* ${FOLDERS}/tmp/*
       ${FOLDERS}/programs/*)
  set(before)
  if(EXISTS ${snapshot_file})
    file(READ ${snapshot_file} before)
  endif()
  ended_homes(homes)
  foreach(home ${homes})
    if(NOT home IN_LIST before)
      list(APPEND left ${caller_tmp}/${home})
    endif()
  endforeach()
  if(left)
    list(SORT left)
    list(JOIN left "\n  " names)
    message(FATAL_ERROR "Tests left files in their data and temporary folders:\n  ${names}")
  endif()
  message(STATUS "Nothing left in ${FOLDERS} or ${caller_tmp}")
else()
  message(FATAL_ERROR "MODE must be snapshot, prepare or check")
endif()
