/*
 * As defined here, no option is ever defined and every value is null, so option_value_or returns
 * its fallback; registering and storing do nothing.
 */
#include "bus/options/options.h"

namespace torv {

void register_getopt_plugin() {}

bool is_option_defined(const wchar_t*) { return false; }

const wchar_t* option_value(const wchar_t*) { return nullptr; }

const wchar_t* option_value_or(const wchar_t* name, const wchar_t* fallback) {
    const wchar_t* value = option_value(name);
    return value != nullptr ? value : fallback;
}

bool query_option_defined(const wchar_t*) { return false; }

void set_predefined_option(const wchar_t*, const wchar_t*) {}

}  // namespace torv
