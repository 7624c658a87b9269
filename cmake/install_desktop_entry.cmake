# Part of `cmake --install`: the desktop entry for the prefix given at install time.
# Set before: NIMBET_DESKTOP_IN, NIMBET_DESKTOP_OUT, NIMBET_BINDIR, NIMBET_DATADIR.
set(exe "${CMAKE_INSTALL_PREFIX}/${NIMBET_BINDIR}/nimbet")
# An Exec argument: in double quotes with " ` $ \ escaped, then, as in any desktop-entry
# string, each backslash doubled; % is written %%.
string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" quoted "${exe}")
set(quoted "\"${quoted}\"")
string(REPLACE "\\" "\\\\" quoted "${quoted}")
string(REPLACE "%" "%%" NIMBET_DESKTOP_EXEC "${quoted}")
configure_file("${NIMBET_DESKTOP_IN}" "${NIMBET_DESKTOP_OUT}" @ONLY)
file(INSTALL "${NIMBET_DESKTOP_OUT}" DESTINATION "${CMAKE_INSTALL_PREFIX}/${NIMBET_DATADIR}/applications")
