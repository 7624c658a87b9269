// The folder chooser behind "Open Project". The terminal bridge asks for a folder; the desktop
// layer shows the window system's own chooser (desktop/gtk) and registers it with the
// application. Under --headless none is registered.
#pragma once
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"

namespace nimbet::tmux {

// The chosen folder, none when the user cancelled, or the error text.
using FolderChoice = Result<std::optional<std::string>>;

class FolderPicker {
 public:
  virtual ~FolderPicker() = default;
  // Shows a chooser of folders titled `title` and returns at once. `done` is called exactly
  // once, on any thread, when the user has chosen or cancelled, or the chooser failed.
  virtual void pick_folder(std::string title, std::function<void(FolderChoice)> done) = 0;
};

// Waits for the picker's answer holding no thread; an answer that comes after the waiting
// coroutine is gone is dropped.
boost::asio::awaitable<FolderChoice> choose_folder(FolderPicker& picker, std::string title);

}  // namespace nimbet::tmux
