# The quick start as a reader of the README meets it: the README quotes the source whole, and the
# program runs twice on one folder, as two sessions of one device: the second reads the first
# one's note back from disk besides its own, and each publishes.
# Arguments: PROGRAM, SOURCE, README, WORK_DIR.
foreach(argument PROGRAM SOURCE README WORK_DIR)
  if(NOT DEFINED ${argument})
    message(FATAL_ERROR "${argument} is not set")
  endif()
endforeach()

file(READ "${SOURCE}" source)
file(READ "${README}" readme)
string(FIND "${readme}" "```c\n${source}```\n" quoted)
if(quoted EQUAL -1)
  message(FATAL_ERROR "README.md does not quote ${SOURCE} whole in a ```c block")
endif()

file(REMOVE_RECURSE "${WORK_DIR}")
set(notes "note: hello\n")
foreach(session IN ITEMS first second)
  execute_process(COMMAND "${PROGRAM}" "${WORK_DIR}" RESULT_VARIABLE failed
                  OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(failed OR NOT out STREQUAL "${notes}published: yes\n")
    message(FATAL_ERROR "the ${session} run exited with ${failed}, printing:\n${out}\n${err}")
  endif()
  string(APPEND notes "note: hello\n")
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}")
