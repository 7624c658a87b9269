/*
 * Reads one flag out of the pet window's settings and falls back to true at every point of
 * failure: no file, a text that does not fit the record, or an absent key.
 */
#include "program/pet_focus_setting.h"

#include "core/files.h"
#include "core/json_reader.h"

namespace nimbet::program {

namespace nj = nimbet::json;

namespace {

nj::FieldSpec flag(std::string_view name) {
  auto f = nj::boolean(name);
  f.null_is_absent = false;  // a null flag makes the file unreadable
  return f;
}

const nj::RecordSpec& pet_settings_schema() {
  // The other fields are listed although their values go unused, because a wrong type in one of
  // them makes the whole file unreadable.
  static const nj::RecordSpec schema{"PetSettings",
                                     {nj::str("bubble_level", true), flag("show_source_badge"),
                                      flag("single_window_focus"), flag("desktop_pet_hidden")}};
  return schema;
}

}  // namespace

bool single_window_focus_of(std::string_view pet_settings_text) {
  auto settings = nj::read_record(pet_settings_text, pet_settings_schema());
  if (!settings) return true;
  // A record holding only `bubble_level` gives true here; one that adds `"single_window_focus":
  // false` gives false.
  return settings->value("single_window_focus", true);
}

bool read_single_window_focus(const std::filesystem::path& data_dir) {
  auto text = files::read_file(data_dir / kPetSettingsFileName);
  if (!text) return true;
  return single_window_focus_of(*text);
}

}  // namespace nimbet::program
