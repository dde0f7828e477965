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

// Splits a whole command line into its arguments as the system's
// CommandLineToArgvW does: the program's name up to the next quote or
// blank, then arguments ended by blanks outside quotes, where 2n
// backslashes before a quote give n and the quote opens or closes a quoted
// part, 2n+1 give n and a literal quote, and a third quote in a row gives a
// literal one. An empty line gives no arguments (the system gives the
// program's file name then).
std::vector<std::wstring> split_arguments(const std::wstring& command_line);

// argument written so that split_arguments (and the system's
// CommandLineToArgvW) gives it back whole: as it is when it holds no blank,
// tab, line break or quote; else quoted, with each quote escaped and the
// backslashes before a quote (or before the closing quote) doubled.
std::wstring quoted_argument(const std::wstring& argument);

// Parses an argument vector into store, skipping a first argument that
// holds the program's file name. Returns the lines to log, in order.
std::vector<std::wstring> parse_arguments(const std::vector<std::wstring>& args,
                                          const std::wstring& program_file_name, option_map& store);

}  // namespace torv
