#pragma once

namespace torv {

// Registers the built-in plug-in "getopt" with "core/core" and sends it
// "parse".
void register_getopt_plugin();

bool is_option_defined(const wchar_t* name);
// The option's value, or null when it is not defined.
const wchar_t* option_value(const wchar_t* name);
const wchar_t* option_value_or(const wchar_t* name, const wchar_t* fallback);
// Asks "getopt" through the bus ("is switch defined").
bool query_option_defined(const wchar_t* name);
// Stores a meta description's parameter unless the option is defined.
void set_predefined_option(const wchar_t* name, const wchar_t* value);

}  // namespace torv
