# Writes the table of the failure notifications' texts: the page's own words for its failure
# toasts, taken from each of its translation documents (LOCALES/<code>/translation.json) into OUT.
#   cmake -DLOCALES=<folder> -DOUT=<file.cpp> -P write_failure_text_table.cmake
set(keys
  pasteFailedTitle pasteFailed transcriptionFailedTitle modelLoadFailed modelLoadFailedUnknown
  micPermissionDeniedTitle "micPermissionDenied linux" noInputDeviceTitle noInputDevice
  noSoundServerTitle noSoundServer recordingFailed unknownError)

file(GLOB documents "${LOCALES}/*/translation.json")
list(SORT documents)
set(rows "")
set(count 0)
foreach(document IN LISTS documents)
  get_filename_component(folder "${document}" DIRECTORY)
  get_filename_component(code "${folder}" NAME)
  file(READ "${document}" json)
  foreach(key IN LISTS keys)
    separate_arguments(path UNIX_COMMAND "${key}")
    string(JSON text ERROR_VARIABLE failure GET "${json}" errors ${path})
    if(failure)
      message(FATAL_ERROR "${document}: errors.${key}: ${failure}")
    endif()
    string(REPLACE ";" "." dotted "${path}")
    string(APPEND rows "    {\"${code}\", \"${dotted}\", R\"parlen(${text})parlen\"},\n")
    math(EXPR count "${count} + 1")
  endforeach()
endforeach()

set(content "// Written by write_failure_text_table.cmake from the front-end's translation documents.\n")
string(APPEND content "#include \"src/notifications/failure_texts.h\"\n\n")
string(APPEND content "namespace parlen {\n\n")
string(APPEND content "const FailureTextRow kFailureTextRows[] = {\n${rows}};\n")
string(APPEND content "const size_t kFailureTextRowCount = ${count};\n\n}  // namespace parlen\n")
# Rewritten only when it changes, so an unrelated edit of a translation rebuilds nothing.
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUT}" "${content}")
endif()
