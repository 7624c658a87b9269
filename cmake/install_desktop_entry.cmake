# Part of `cmake --install`: the desktop entry for the prefix given at install time.
# Set before: NIMBET_DESKTOP_IN, NIMBET_BINDIR, NIMBET_DATADIR.
set(exe "${CMAKE_INSTALL_PREFIX}/${NIMBET_BINDIR}/nimbet")
# An Exec argument: in double quotes with " ` $ \ escaped, then, as in any desktop-entry
# string, each backslash doubled; % is written %%.
string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" quoted "${exe}")
set(quoted "\"${quoted}\"")
string(REPLACE "\\" "\\\\" quoted "${quoted}")
string(REPLACE "%" "%%" NIMBET_DESKTOP_EXEC "${quoted}")
# Written in a private temporary folder, never in the build folder (whoever installs, root
# included, would own it there), and installed from it.
execute_process(COMMAND mktemp -d -t nimbet-install.XXXXXX OUTPUT_VARIABLE staging
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE made)
if(NOT made EQUAL 0 OR staging STREQUAL "")
  message(FATAL_ERROR "cannot make a temporary folder for the desktop entry")
endif()
configure_file("${NIMBET_DESKTOP_IN}" "${staging}/cn.nimbet.desktop.desktop" @ONLY)
file(INSTALL "${staging}/cn.nimbet.desktop.desktop" DESTINATION "${CMAKE_INSTALL_PREFIX}/${NIMBET_DATADIR}/applications"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(REMOVE_RECURSE "${staging}")
