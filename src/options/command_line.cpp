/*
 * Turns a raw command line into arguments and those into named options, and writes a single
 * argument back in the same quoting. The splitter walks the text once and holds backslashes back
 * until the next character shows whether they belong to a quote. The option parser then advances
 * by as many arguments as each option used, so a value is not read again as an option. No state is
 * kept between calls; results go to the caller's vector and map.
 */
#include "options/command_line.h"

#include <cwctype>

namespace torv {
namespace {

// Length of the option prefix ("--", "-" or "/"), 0 when there is none.
std::size_t prefix_length(const std::wstring& argument) {
    // A lone "-" or "/" is too short for an option, so it can serve as a value.
    if (argument.size() < 2) return 0;
    // Tested before the single dash, or "--name" would yield the name "-name".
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

std::wstring quoted_argument(const std::wstring& argument) {
    // An empty argument needs quotes too, or it would vanish when split.
    if (!argument.empty() && argument.find_first_of(L" \t\r\n\v\"") == std::wstring::npos) return argument;
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count only before a quote: there each becomes two.
        quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    // These stand before the closing quote, so each is doubled to keep that quote from being
    // escaped.
    quoted.append(2 * backslashes, L'\\');
    return quoted + L"\"";
}

std::vector<std::wstring> split_arguments(const std::wstring& command_line) {
    std::vector<std::wstring> args;
    const std::size_t end = command_line.size();
    if (end == 0) return args;
    auto blank = [](wchar_t c) { return c == L' ' || c == L'\t'; };

    // The program's name: no escapes, a quote only delimits.
    std::size_t at = 0;
    std::wstring program;
    if (command_line[0] == L'"') {
        std::size_t close = command_line.find(L'"', 1);
        // Without a closing quote the name takes the whole rest of the line.
        if (close == std::wstring::npos) close = end;
        program = command_line.substr(1, close - 1);
        at = close < end ? close + 1 : end;
    } else {
        while (at < end && !blank(command_line[at])) ++at;
        program = command_line.substr(0, at);
    }
    // Pushed even when empty: a line that starts with a blank gets an empty program name.
    args.push_back(program);
    while (at < end && blank(command_line[at])) ++at;
    if (at == end) return args;

    std::wstring current;
    std::size_t backslashes = 0;
    int quotes = 0;  // 1 inside a quoted part
    for (; at < end; ++at) {
        const wchar_t c = command_line[at];
        if (blank(c) && quotes == 0) {
            current.append(backslashes, L'\\');
            backslashes = 0;
            args.push_back(current);
            current.clear();
            while (at + 1 < end && blank(command_line[at + 1])) ++at;
            // Blanks at the very end end the last argument, and start none.
            if (at + 1 == end) return args;
            continue;
        }
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c != L'"') {
            current.append(backslashes, L'\\');
            backslashes = 0;
            current += c;
            continue;
        }
        // Three backslashes and a quote give one backslash and a literal quote; four give two, and
        // the quote delimits.
        current.append(backslashes / 2, L'\\');
        if (backslashes % 2 == 1) {
            backslashes = 0;
            current += L'"';
            continue;
        }
        backslashes = 0;
        ++quotes;
        // Quotes that follow: every third one counts, including the ones
        // that opened and brought us here.
        while (at + 1 < end && command_line[at + 1] == L'"') {
            ++at;
            if (++quotes == 3) {
                current += L'"';
                quotes = 0;
            }
        }
        // Two quotes opened and closed a part, so "" alone still yields an empty argument.
        if (quotes == 2) quotes = 0;
    }
    // The end of the line also ends an open quoted part.
    current.append(backslashes, L'\\');
    args.push_back(current);
    return args;
}

bool is_option_argument(const std::wstring& argument) { return prefix_length(argument) != 0; }

bool read_option(const std::vector<std::wstring>& args, std::size_t index, parsed_option& out) {
    if (index >= args.size()) return false;
    const std::wstring& argument = args[index];
    std::size_t prefix = prefix_length(argument);
    if (prefix == 0 || argument == L"--") return false;

    // The first separator wins: "/path:C:\x" gives the value "C:\x".
    std::size_t separator = argument.find_first_of(L"=:", prefix);
    if (separator != std::wstring::npos) {
        out.name = argument.substr(prefix, separator - prefix);
        out.value = argument.substr(separator + 1);
        out.used = 1;
        return true;
    }
    out.name = argument.substr(prefix);
    // A next argument with an option prefix is not taken as the value, so "-5" must be written as
    // "--offset=-5".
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
    // A match anywhere in the argument suffices, so a full path counts; an empty program name
    // matches every first argument that is not an option.
    if (!is_option_argument(args[0]) &&
        folded(args[0]).find(folded(program_file_name)) != std::wstring::npos) {
        lines.push_back(L"Skip first argument: it seems this is process name -- " + args[0]);
        index = 1;
    }
    lines.push_back(L"command line parameters:");
    while (index < args.size()) {
        // Everything after "--" is left unread.
        if (args[index] == L"--") break;
        parsed_option option;
        if (!read_option(args, index, option)) {
            lines.push_back(L"Unknown parameter: " + args[index] + L". Skip it...");
            ++index;
            continue;
        }
        // A repeated option overwrites the earlier value.
        store[option.name] = option.value;
        lines.push_back(L"    " + option.name + L" = " + option.value);
        index += option.used;
    }
    return lines;
}

}  // namespace torv
