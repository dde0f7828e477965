#pragma once

#include <map>
#include <string>
#include <vector>

// The command-line syntax, free of Win32 so that it builds natively too.
namespace torv {

// Option name -> value; names are case-sensitive.
using option_map = std::map<std::wstring, std::wstring>;

// True when the argument is an option or exactly "--" (which ends parsing).
bool is_option_argument(const std::wstring& argument);

// The option starting at args[index]: its name, its value, and how many
// arguments it uses (1 or 2). False when args[index] is not an option.
struct parsed_option {
    std::wstring name;
    std::wstring value;
    std::size_t used = 0;
};
bool read_option(const std::vector<std::wstring>& args, std::size_t index, parsed_option& out);

// Parses an argument vector into store, skipping a first argument that
// holds the program's file name. Returns the lines to log, in order.
std::vector<std::wstring> parse_arguments(const std::vector<std::wstring>& args,
                                          const std::wstring& program_file_name, option_map& store);

}  // namespace torv
