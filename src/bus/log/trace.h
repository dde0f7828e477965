#pragma once

namespace torv {

// Appends one line to the trace log; callable from any thread at any time.
void write_trace(const wchar_t* text);
// Switches the trace on: to the file path, or to the debugger output when
// path is null or empty. The first switch-on wins for the whole run.
void open_trace(const wchar_t* path);

}  // namespace torv
