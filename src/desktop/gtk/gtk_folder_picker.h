// "Open Project"'s folder chooser: GTK's native file chooser, which goes through the
// desktop's portal where one runs, shown on the GTK thread over the panel.
#pragma once
#include <memory>

#include "desktop/gtk/gtk_window_host.h"
#include "desktop/gtk/ui_thread.h"
#include "tmux/folder_picker.h"

namespace nimbet::desktop::gtk {

std::shared_ptr<tmux::FolderPicker> make_gtk_folder_picker(UiThread& ui, GtkWindowHost& windows);

}  // namespace nimbet::desktop::gtk
