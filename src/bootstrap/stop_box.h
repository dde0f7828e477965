#pragma once

#include <string>

namespace torv {

class meta_data;

// Tells the user why the run stops, in an error box (none with option
// "no-progress"): the text for key (a catalog's, else the built-in
// English), followed by detail when it is not empty. caption null: the
// progress window's title, if it was started with one.
void show_stop_box(const wchar_t* key, const std::wstring& detail = std::wstring(),
                   const wchar_t* caption = nullptr);

// The box of a launch that stops with exit 3: setup.exe was refused for its
// signature (refused), or could not be placed or started for the system
// error error (0: none known). Captioned with meta's title.
void show_not_started(meta_data* meta, bool refused, unsigned long error);

}  // namespace torv
