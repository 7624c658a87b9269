# `cmake --install` (and `make install PREFIX=...`): the three programs in bin/, the built-in
# pets in share/nimbet/pet_packages, a desktop entry for the application menu and its icon.
include(GNUInstallDirs)

install(TARGETS nimbet nimbet-hook nimbet-run RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/resources/pet_packages DESTINATION ${CMAKE_INSTALL_DATADIR}/nimbet
        FILES_MATCHING PATTERN "*.zip")
install(FILES ${CMAKE_SOURCE_DIR}/resources/icons/tray.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps RENAME cn.nimbet.desktop.png)
install(FILES ${CMAKE_SOURCE_DIR}/resources/icons/window-32.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/32x32/apps RENAME cn.nimbet.desktop.png)

# The installed nimbet finds share/nimbet from its own folder, whatever the prefix.
file(RELATIVE_PATH NIMBET_BIN_TO_DATA /p/${CMAKE_INSTALL_BINDIR} /p/${CMAKE_INSTALL_DATADIR}/nimbet)
set_property(SOURCE src/program/app_setup.cpp APPEND PROPERTY
             COMPILE_DEFINITIONS NIMBET_INSTALLED_DATA_DIR="${NIMBET_BIN_TO_DATA}")

# The desktop entry names the installed program by its full path (a prefix such as ~/.local
# is often not on the menu's PATH), written for the prefix given at install time. It is made
# outside the build folder: `sudo make install` must leave nothing there its owner cannot rewrite.
install(CODE "
  set(NIMBET_DESKTOP_IN \"${CMAKE_SOURCE_DIR}/resources/desktop/cn.nimbet.desktop.desktop.in\")
  set(NIMBET_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(NIMBET_DATADIR \"${CMAKE_INSTALL_DATADIR}\")")
install(SCRIPT ${CMAKE_SOURCE_DIR}/cmake/install_desktop_entry.cmake)
