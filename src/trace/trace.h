#pragma once

namespace torv {

// Appends one line to the trace log; callable from any thread at any time.
void write_trace(const wchar_t* text);
// Switches the trace on: to the file path, or to the debugger output when
// path is null or empty. The first switch-on wins for the whole run. With
// without_links (a path from the meta description), a file or folder
// reached through a junction or link is refused: the debugger output then.
void open_trace(const wchar_t* path, bool without_links = false);

}  // namespace torv
