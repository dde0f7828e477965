#pragma once

#include <string>
#include <vector>

namespace torv {

// Registers the built-in plug-in "getopt" with "core/core" and sends it
// "parse".
void register_getopt_plugin();

// Local queries; the first one parses the process command line.
bool is_option_defined(const wchar_t* name);
// The option's value, or null when it is not defined. The pointer stays
// valid for the rest of the run.
const wchar_t* option_value(const wchar_t* name);
const wchar_t* option_value_or(const wchar_t* name, const wchar_t* fallback);
// Whether the command line gave the option (a predefined one did not).
// "nsev" is never defined in an elevated run, unless the build is a
// developer's that asks for it (TORV_DEVELOPER_NSEV).
bool is_command_line_option(const wchar_t* name);
// Asks "getopt" through the bus ("is switch defined").
bool query_option_defined(const wchar_t* name);
// Stores a meta description's parameter unless the option is defined.
// "nsev" is never taken from there: it switches off signature checks; nor
// is "trace" unless it names a file in the user's temporary directory.
void set_predefined_option(const wchar_t* name, const wchar_t* value);
// One "/meta/getopt" parameter of the meta description: traced, stored as
// a predefined option, and for "trace" the trace is switched on.
void apply_meta_parameter(const wchar_t* name, const wchar_t* value);

// Splits a command line by the system's rules (CommandLineToArgvW); false
// when it cannot be split.
bool split_command_line(const wchar_t* command_line, std::vector<std::wstring>& args);
// The handler of "getopt"; it needs no context.
int __cdecl getopt_handler(void* envelope, void* context);

}  // namespace torv
