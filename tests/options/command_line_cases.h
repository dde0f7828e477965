/*
 * Supplies two tables of parser cases that several tests walk row by row. One table covers how
 * options, values and stray words are read once the program path is out of the way; the other
 * covers how the first argument itself is treated. A row ties a raw command line to its argument
 * vector, and that vector to the option map and the log lines parsing must give. Splitting and
 * parsing can therefore be checked apart or one after the other against the same expectations. The
 * tables are built afresh at each call, so a test may change its copy.
 */
#pragma once

#include <map>
#include <string>
#include <vector>

// Command-line edge cases, each given twice: as the argument vector the
// parser sees, and as the whole command line that the system splits into
// that vector (checked under Wine through CommandLineToArgvW).
struct command_line_case {
    // Names the row in failure messages; it plays no part in the comparison.
    const char* what;
    std::wstring command_line;
    std::vector<std::wstring> args;
    // The end state, so a repeated option stands here once while its log keeps each occurrence:
    // "-a 1 -a 2" leaves a = 2 in the map but two entries in lines.
    std::map<std::wstring, std::wstring> options;
    // The logged lines after "command line parameters:".
    std::vector<std::wstring> lines;
};

// The program's file name the cases are parsed with.
inline const wchar_t* case_program_name() { return L"torv.exe"; }

// The first argument of each row holds the program's name, so parsing logs a skip line and the
// header before the lines given here; a new row must keep to that, or the tests that prepend or
// cut off those two lines no longer match.
inline std::vector<command_line_case> command_line_cases() {
    return {
        {"value in the next argument", L"torv.exe -a b -c", {L"torv.exe", L"-a", L"b", L"-c"},
         {{L"a", L"b"}, {L"c", L""}}, {L"    a = b", L"    c = "}},
        {"an option is not a value", L"torv.exe -a -b", {L"torv.exe", L"-a", L"-b"},
         {{L"a", L""}, {L"b", L""}}, {L"    a = ", L"    b = "}},
        {"the first separator is the colon", L"torv.exe /target:C:\\x", {L"torv.exe", L"/target:C:\\x"},
         {{L"target", L"C:\\x"}}, {L"    target = C:\\x"}},
        {"equals sign first", L"torv.exe -x=1:2", {L"torv.exe", L"-x=1:2"}, {{L"x", L"1:2"}}, {L"    x = 1:2"}},
        {"colon first", L"torv.exe -x:1=2", {L"torv.exe", L"-x:1=2"}, {{L"x", L"1=2"}}, {L"    x = 1=2"}},
        {"double dash prefix", L"torv.exe --extract-here --name=v", {L"torv.exe", L"--extract-here", L"--name=v"},
         {{L"extract-here", L""}, {L"name", L"v"}}, {L"    extract-here = ", L"    name = v"}},
        {"a lone double dash ends parsing", L"torv.exe -a -- -b", {L"torv.exe", L"-a", L"--", L"-b"},
         {{L"a", L""}}, {L"    a = "}},
        {"a lone dash and a word are unknown", L"torv.exe - x", {L"torv.exe", L"-", L"x"}, {},
         {L"Unknown parameter: -. Skip it...", L"Unknown parameter: x. Skip it..."}},
        {"a lone dash is taken as a value", L"torv.exe -a -", {L"torv.exe", L"-a", L"-"}, {{L"a", L"-"}},
         {L"    a = -"}},
        {"the later value wins", L"torv.exe -a 1 -a 2", {L"torv.exe", L"-a", L"1", L"-a", L"2"}, {{L"a", L"2"}},
         {L"    a = 1", L"    a = 2"}},
        {"names keep their case", L"torv.exe -Trace=t.txt", {L"torv.exe", L"-Trace=t.txt"},
         {{L"Trace", L"t.txt"}}, {L"    Trace = t.txt"}},
        {"empty name and empty value", L"torv.exe -=v /n:", {L"torv.exe", L"-=v", L"/n:"},
         {{L"", L"v"}, {L"n", L""}}, {L"     = v", L"    n = "}},
        {"quoted value with spaces", L"\"C:\\Program Files\\torv.exe\" -target=\"C:\\Program Files\\x\"",
         {L"C:\\Program Files\\torv.exe", L"-target=C:\\Program Files\\x"},
         {{L"target", L"C:\\Program Files\\x"}}, {L"    target = C:\\Program Files\\x"}},
        {"escaped quote inside a value", L"torv.exe -x \"a\\\"b\"", {L"torv.exe", L"-x", L"a\"b"},
         {{L"x", L"a\"b"}}, {L"    x = a\"b"}},
        {"empty argument as a value", L"torv.exe -a \"\" -b", {L"torv.exe", L"-a", L"", L"-b"},
         {{L"a", L""}, {L"b", L""}}, {L"    a = ", L"    b = "}},
    };
}

// Cases about the first argument; their lines start before "command line
// parameters:".
struct first_argument_case {
    const char* what;
    std::wstring command_line;
    std::vector<std::wstring> args;
    std::map<std::wstring, std::wstring> options;
    std::vector<std::wstring> lines;  // all lines
};

// The skip line appears only where the first argument is no option and contains the program's name
// in some case. "-torv.exe" contains it too but starts as an option, so it is stored under the
// name torv.exe and nothing is skipped.
inline std::vector<first_argument_case> first_argument_cases() {
    const std::wstring skip = L"Skip first argument: it seems this is process name -- ";
    return {
        {"the program path is skipped", L"C:\\dir\\torv.exe -a", {L"C:\\dir\\torv.exe", L"-a"}, {{L"a", L""}},
         {skip + L"C:\\dir\\torv.exe", L"command line parameters:", L"    a = "}},
        {"the name is found without regard to case", L"C:\\DIR\\TORV.EXE", {L"C:\\DIR\\TORV.EXE"}, {},
         {skip + L"C:\\DIR\\TORV.EXE", L"command line parameters:"}},
        {"another first word is unknown", L"setup.exe", {L"setup.exe"}, {},
         {L"command line parameters:", L"Unknown parameter: setup.exe. Skip it..."}},
        {"an option first is parsed as an option", L"-torv.exe", {L"-torv.exe"}, {{L"torv.exe", L""}},
         {L"command line parameters:", L"    torv.exe = "}},
    };
}
