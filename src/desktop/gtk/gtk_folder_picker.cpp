/*
 * Shows a native folder chooser on the GTK thread and hands the outcome to a callback: a path, an
 * empty optional or an error. An Answer owns the callback and travels from pick_folder through the
 * posted task to on_response, which gives the result and frees it.
 */
#include "desktop/gtk/gtk_folder_picker.h"

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <utility>

#include "desktop/windows.h"

namespace nimbet::desktop::gtk {

namespace {

// Carries the answer of one pick. One that is dropped unanswered (the main loop has ended
// before the chooser came up) answers that the window system has stopped.
class Answer {
 public:
  explicit Answer(std::function<void(tmux::FolderChoice)> done) : done_(std::move(done)) {}
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;
  ~Answer() {
    if (done_) done_(fail(kWindowSystemStopped));
  }
  void give(tmux::FolderChoice choice) {
    // Taking the callback out first leaves done_ empty, so the destructor does not answer a second
    // time.
    auto done = std::exchange(done_, nullptr);
    if (done) done(std::move(choice));
  }

 private:
  std::function<void(tmux::FolderChoice)> done_;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Takes over the Answer released into the signal data, so this must run only once per dialog.
  std::unique_ptr<Answer> answer(static_cast<Answer*>(data));
  // Cancelling or closing the chooser leaves this empty optional, which means no folder but no
  // error.
  tmux::FolderChoice choice = std::optional<std::string>();
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* folder = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      choice = std::optional<std::string>(folder);
      g_free(folder);
    } else {
      choice = fail("the chosen folder is not on this computer");
    }
  }
  answer->give(std::move(choice));
  // Drops the reference from gtk_file_chooser_native_new, which kept the chooser alive while it
  // was shown.
  g_object_unref(dialog);
}

class GtkFolderPicker final : public tmux::FolderPicker {
 public:
  GtkFolderPicker(UiThread& ui, GtkWindowHost& windows) : ui_(ui), windows_(windows) {}

  void pick_folder(std::string title, std::function<void(tmux::FolderChoice)> done) override {
    // The shared_ptr makes the task copyable around a move-only owner.
    auto answer = std::make_shared<std::unique_ptr<Answer>>(std::make_unique<Answer>(std::move(done)));
    // The task holds a plain this, so the picker must outlive it.
    ui_.post([this, title = std::move(title), answer] {
      // shown_toplevel gives null while the panel is hidden or absent; the chooser then has no
      // parent window.
      GtkFileChooserNative* chooser =
          gtk_file_chooser_native_new(title.c_str(), windows_.shown_toplevel(kPanelLabel),
                                      GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Open", "_Cancel");
      gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
      // Projects live under the home folder; the chooser would open on an empty "Recent".
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), g_get_home_dir());
      gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
      g_signal_connect(chooser, "response", G_CALLBACK(on_response), answer->release());
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    });
  }

 private:
  UiThread& ui_;
  GtkWindowHost& windows_;
};

}  // namespace

std::shared_ptr<tmux::FolderPicker> make_gtk_folder_picker(UiThread& ui, GtkWindowHost& windows) {
  return std::make_shared<GtkFolderPicker>(ui, windows);
}

}  // namespace nimbet::desktop::gtk
