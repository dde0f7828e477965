/*
 * Checks the splitter and the parser separately against the shared tables, without calling the
 * system's own splitter. Command lines go through split_arguments and are compared with the
 * expected vectors; the expected vectors, not the splitter's output, are then fed to
 * parse_arguments, so a splitting error cannot hide or cause a parsing failure. Each parse starts
 * from an empty option map, as entries left by one row would show up in the next.
 */
#include "options/command_line.h"

#include <gtest/gtest.h>

#include "command_line_cases.h"

namespace {

// Cuts each wide character down to a char, which is right for ASCII only; it serves failure
// messages, not comparisons.
std::string narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

}  // namespace

TEST(command_line, splits_each_command_line_of_the_table_as_the_system_does) {
    for (const command_line_case& c : command_line_cases()) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(torv::split_arguments(c.command_line), c.args);
    }
    for (const first_argument_case& c : first_argument_cases()) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(torv::split_arguments(c.command_line), c.args);
    }
    EXPECT_TRUE(torv::split_arguments(L"").empty());
}

TEST(command_line, parses_each_argument_vector_of_the_table) {
    for (const command_line_case& c : command_line_cases()) {
        SCOPED_TRACE(c.what);
        torv::option_map store;
        std::vector<std::wstring> lines = torv::parse_arguments(c.args, case_program_name(), store);
        EXPECT_EQ(store, c.options);
        // The rows leave out the two leading lines, so they are put back here, the first with this
        // row's own program path.
        std::vector<std::wstring> expected{
            L"Skip first argument: it seems this is process name -- " + c.args[0], L"command line parameters:"};
        expected.insert(expected.end(), c.lines.begin(), c.lines.end());
        EXPECT_EQ(lines, expected) << narrow(lines.empty() ? L"" : lines.back());
    }
}

TEST(command_line, checks_only_a_first_argument_that_is_no_option_for_the_program_name) {
    for (const first_argument_case& c : first_argument_cases()) {
        SCOPED_TRACE(c.what);
        torv::option_map store;
        EXPECT_EQ(torv::parse_arguments(c.args, case_program_name(), store), c.lines);
        EXPECT_EQ(store, c.options);
    }
}

TEST(command_line, an_empty_vector_yields_nothing) {
    torv::option_map store;
    EXPECT_TRUE(torv::parse_arguments({}, L"torv.exe", store).empty());
    EXPECT_TRUE(store.empty());
}

TEST(command_line, tells_options_from_other_arguments) {
    struct {
        const wchar_t* argument;
        bool option;
    } cases[] = {{L"", false}, {L"-", false}, {L"/", false}, {L"a", false}, {L"ab", false}, {L"-a", true},
                 {L"/a", true}, {L"--", true}, {L"--a", true}, {L"\\a", false}};
    for (const auto& c : cases) EXPECT_EQ(torv::is_option_argument(c.argument), c.option) << narrow(c.argument);
}
