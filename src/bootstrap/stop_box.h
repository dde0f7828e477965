#pragma once

#include <string>

namespace torv {

class meta_data;

// Tells the user why the run stops, in an error box (none with option
// "no-progress"): the catalog's text for key, or english when no catalog
// has it (the box must say something even when the package's catalogs are
// unreadable or lack the key), followed by detail when it is not empty.
// caption null: the progress window's title, if it was started with one.
void show_stop_box(const wchar_t* key, const wchar_t* english, const std::wstring& detail = std::wstring(),
                   const wchar_t* caption = nullptr);

// The box of a launch that stops with exit 3: setup.exe was refused for its
// signature (refused), or could not be placed or started for the system
// error error (0: none known). Captioned with meta's title.
void show_not_started(meta_data* meta, bool refused, unsigned long error);

}  // namespace torv
