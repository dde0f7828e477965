/*
 * Turns an argument vector into option names and values, and into lines to log. parse_arguments
 * walks the vector and asks read_option at each index whether an option starts there and whether
 * it uses one argument or two. Both tell options from plain words by prefix_length.
 */
#include "bus/options/command_line.h"

#include <cwctype>

namespace torv {
namespace {

// Length of the option prefix ("--", "-" or "/"), 0 when there is none.
std::size_t prefix_length(const std::wstring& argument) {
    // A lone "-" or "/" counts as a plain word, so it can be an option's value.
    if (argument.size() < 2) return 0;
    if (argument[0] == L'-' && argument[1] == L'-') return 2;
    if (argument[0] == L'-' || argument[0] == L'/') return 1;
    return 0;
}

std::wstring folded(const std::wstring& text) {
    std::wstring result(text);
    for (wchar_t& c : result) c = static_cast<wchar_t>(std::towlower(static_cast<std::wint_t>(c)));
    return result;
}

}  // namespace

bool is_option_argument(const std::wstring& argument) { return prefix_length(argument) != 0; }

bool read_option(const std::vector<std::wstring>& args, std::size_t index, parsed_option& out) {
    if (index >= args.size()) return false;
    const std::wstring& argument = args[index];
    std::size_t prefix = prefix_length(argument);
    if (prefix == 0 || argument == L"--") return false;

    // Only the first separator splits: "/a=b:c" gives the name "a" and the value "b:c".
    std::size_t separator = argument.find_first_of(L"=:", prefix);
    if (separator != std::wstring::npos) {
        out.name = argument.substr(prefix, separator - prefix);
        out.value = argument.substr(separator + 1);
        out.used = 1;
        return true;
    }
    out.name = argument.substr(prefix);
    // "--" counts as an option here, so it is never taken as a value. A value that begins with "-"
    // or "/" needs the joined form, as in "-n=-5".
    if (index + 1 < args.size() && !is_option_argument(args[index + 1])) {
        out.value = args[index + 1];
        out.used = 2;
    } else {
        out.value.clear();
        out.used = 1;
    }
    return true;
}

std::vector<std::wstring> parse_arguments(const std::vector<std::wstring>& args,
                                          const std::wstring& program_file_name, option_map& store) {
    std::vector<std::wstring> lines;
    if (args.empty()) return lines;

    std::size_t index = 0;
    // An empty program_file_name is found in any text, so a first plain word would then be
    // skipped.
    if (!is_option_argument(args[0]) && folded(args[0]).find(folded(program_file_name)) != std::wstring::npos) {
        lines.push_back(L"Skip first argument: it seems this is process name -- " + args[0]);
        index = 1;
    }
    lines.push_back(L"command line parameters:");
    while (index < args.size()) {
        if (args[index] == L"--") break;
        parsed_option option;
        if (!read_option(args, index, option)) {
            lines.push_back(L"Unknown parameter: " + args[index] + L". Skip it...");
            ++index;
            continue;
        }
        // A repeated option keeps its last value.
        store[option.name] = option.value;
        lines.push_back(L"    " + option.name + L" = " + option.value);
        index += option.used;
    }
    return lines;
}

}  // namespace torv
