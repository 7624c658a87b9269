// Terminal applications of Linux desktops, by the process names they run under. Shared by the
// desktop program and the launcher, which both tell which terminal hosts an agent.
#pragma once
#include <array>
#include <string_view>

namespace nimbet {

inline constexpr std::array<std::string_view, 22> kLinuxTerminalApps = {
    "gnome-terminal-server", "kgx",       "ptyxis", "konsole", "yakuake", "xfce4-terminal", "mate-terminal",
    "lxterminal",            "qterminal", "terminology", "xterm", "uxterm", "urxvt", "rxvt", "tilix",
    "terminator",            "guake",     "tilda",  "sakura",  "foot",    "footclient",     "st"};

}  // namespace nimbet
