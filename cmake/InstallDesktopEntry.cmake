# Part of the install script (cmake/Install.cmake), run by `cmake --install` with the prefix of
# that run: writes share/applications/parlen.desktop from PARLEN_DESKTOP_ENTRY_SOURCE. Its Exec
# names the program as "parlen" where the prefix's bin folder is on every user's PATH (/usr,
# /usr/local); elsewhere, a home prefix such as ~/.local among them, a menu would not find it by
# name, so Exec holds the installed executable's absolute path.

set(bin_dir "${CMAKE_INSTALL_PREFIX}/bin")
if(bin_dir STREQUAL "/usr/bin" OR bin_dir STREQUAL "/usr/local/bin")
  set(exec "parlen")
elseif(bin_dir MATCHES "^[A-Za-z0-9/._+-]+$")
  set(exec "${bin_dir}/parlen")
else()
  if(bin_dir MATCHES "[\n\r]")
    message(FATAL_ERROR "The install prefix holds a line break, which a desktop entry cannot name: ${bin_dir}")
  endif()
  # Inside the quotes the Exec key escapes ", `, $ and \ with \; the value as a whole then
  # escapes every \ once more, and % is written %% (a bare % begins a field code).
  set(quoted "${bin_dir}/parlen")
  string(REPLACE "\\" "\\\\" quoted "${quoted}")
  string(REPLACE "\"" "\\\"" quoted "${quoted}")
  string(REPLACE "`" "\\`" quoted "${quoted}")
  string(REPLACE "$" "\\$" quoted "${quoted}")
  string(REPLACE "\\" "\\\\" quoted "${quoted}")
  string(REPLACE "%" "%%" quoted "${quoted}")
  set(exec "\"${quoted}\"")
endif()

file(READ "${PARLEN_DESKTOP_ENTRY_SOURCE}" entry)
string(FIND "${entry}" "\nExec=parlen\n" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${PARLEN_DESKTOP_ENTRY_SOURCE} has no line Exec=parlen to fill in")
endif()
string(REPLACE "\nExec=parlen\n" "\nExec=${exec}\n" entry "${entry}")

set(destination "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/applications/parlen.desktop")
message(STATUS "Installing: ${destination}")
file(WRITE "${destination}" "${entry}")
file(CHMOD "${destination}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${destination}")
