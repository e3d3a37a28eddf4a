# Parlen installed as a Linux application: `cmake --install <build> [--prefix P]` (default
# /usr/local, DESTDIR honoured) and the Debian package (cmake/Package.cmake) lay out
#
#   bin/parlen                              the launcher, run path exactly $ORIGIN/../lib/parlen
#   lib/parlen/libparlen_program.so         the application, which the launcher loads; run path $ORIGIN
#   lib/parlen/libtranscribe.so.0           the speech library, no run path
#   lib/parlen/libonnxruntime.so.1          ONNX Runtime, no run path
#   share/parlen/resources/                 what the program reads at run time (resource_root(),
#                                           src/portable/app_dirs.cpp): feedback sounds, tray
#                                           images, the window icons, the voice model
#   share/applications/parlen.desktop       the menu entry (Exec: cmake/InstallDesktopEntry.cmake)
#   share/icons/hicolor/<size>/apps/parlen.png
#   share/metainfo/com.parlen.desktop.metainfo.xml
#   share/man/man1/parlen.1.gz
#   share/doc/parlen/                       copyright, changelog.gz, ONNX Runtime's notices
#   share/lintian/overrides/parlen          (prefix /usr only) what the package carries by design
#
# The private libraries sit in a literal lib/parlen, found from the executable's own place, so
# an installed tree runs wherever it lies and no library folder of the system gains them.

set(PARLEN_PRIVATE_LIB_DIR lib/parlen)
set(PARLEN_INSTALL_RESOURCES share/parlen/resources)

set_target_properties(parlen PROPERTIES INSTALL_RPATH "$ORIGIN/../${PARLEN_PRIVATE_LIB_DIR}")
install(TARGETS parlen RUNTIME DESTINATION bin)
set_target_properties(parlen_program PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS parlen_program LIBRARY DESTINATION ${PARLEN_PRIVATE_LIB_DIR}
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# The shared library's link name is for building against it, which an installed Parlen has no use for.
install(TARGETS transcribe LIBRARY DESTINATION ${PARLEN_PRIVATE_LIB_DIR} NAMELINK_SKIP
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${PARLEN_ORT_LIBRARY} DESTINATION ${PARLEN_PRIVATE_LIB_DIR})
# ONNX Runtime comes with the run path $ORIGIN. Installed, the libraries carry none: the
# executable's run path finds both, and the system libraries they need are found as usual.
install(CODE "file(RPATH_REMOVE FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${PARLEN_PRIVATE_LIB_DIR}/libonnxruntime.so.1\")")

# The run-time resources are the build tree's (cmake/Resources.cmake) less what is not read from
# files: the catalog is compiled into the executable, linux/ holds the files installed below.
install(DIRECTORY ${PARLEN_RESOURCES_DIR}/ DESTINATION ${PARLEN_INSTALL_RESOURCES}
  PATTERN catalog EXCLUDE
  PATTERN linux EXCLUDE
  PATTERN silero_vad_v4.onnx EXCLUDE)
install(FILES ${PARLEN_VAD_MODELS_DIR}/silero_vad_legacy.onnx DESTINATION ${PARLEN_INSTALL_RESOURCES}/models
  RENAME silero_vad_v4.onnx)

set(linux_files ${PARLEN_RESOURCES_DIR}/linux)
install(CODE "set(PARLEN_DESKTOP_ENTRY_SOURCE \"${linux_files}/parlen.desktop\")
include(\"${CMAKE_CURRENT_LIST_DIR}/InstallDesktopEntry.cmake\")")
install(DIRECTORY ${PARLEN_RESOURCES_DIR}/icons/hicolor DESTINATION share/icons)
# lintian's notes on what the package carries by design, for the system prefix only.
install(CODE "if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/share/lintian/overrides\" TYPE FILE RENAME parlen
    FILES \"${linux_files}/lintian-overrides\")
endif()")
install(FILES ${linux_files}/com.parlen.desktop.metainfo.xml DESTINATION share/metainfo)

# The manual page is the program's own help (there is no version option to ask), and the
# documents are compressed as Debian has them: gzip -9n, without name or time.
find_program(PARLEN_HELP2MAN help2man REQUIRED)
find_program(PARLEN_GZIP gzip REQUIRED)
set(install_files ${CMAKE_BINARY_DIR}/install_files)
add_custom_command(OUTPUT ${install_files}/parlen.1.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${install_files}
  COMMAND ${PARLEN_HELP2MAN} --no-info --version-string=${PROJECT_VERSION}
          "--name=voice to text, transcribed on this computer" --output=${install_files}/parlen.1
          $<TARGET_FILE:parlen>
  COMMAND ${PARLEN_GZIP} -9nkf ${install_files}/parlen.1
  DEPENDS parlen
  COMMENT "Writing the manual page from parlen --help"
  VERBATIM)
set(documents ${install_files}/parlen.1.gz)
foreach(pair "${linux_files}/changelog;changelog" "${PARLEN_ORT_ROOT}/ThirdPartyNotices.txt;onnxruntime-third-party-notices.txt")
  list(GET pair 0 source)
  list(GET pair 1 name)
  add_custom_command(OUTPUT ${install_files}/${name}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${install_files}/${name}
    COMMAND ${PARLEN_GZIP} -9nf ${install_files}/${name}
    DEPENDS ${source}
    VERBATIM)
  list(APPEND documents ${install_files}/${name}.gz)
endforeach()
add_custom_target(parlen_install_files ALL DEPENDS ${documents})
install(FILES ${install_files}/parlen.1.gz DESTINATION share/man/man1)
install(FILES ${linux_files}/copyright ${install_files}/changelog.gz
  ${install_files}/onnxruntime-third-party-notices.txt.gz DESTINATION share/doc/parlen)
