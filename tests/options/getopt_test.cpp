// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>

#include "bus/call.h"
#include "command_line_cases.h"
#include "files/file_system.h"
#include "options/command_line.h"
#include "options/options.h"

using torv::make_message;
using torv::plugin::core::getopt::switch_exists_data;
using torv::plugin::core::getopt::switch_value_data;

// Runs the chain as the program does: the system-style splitter first, then the parser on what it
// returned rather than on the table's vector.
TEST(system_command_line, whole_command_lines_split_by_the_system_give_the_table) {
    for (const command_line_case& c : command_line_cases()) {
        SCOPED_TRACE(c.what);
        std::vector<std::wstring> args;
        ASSERT_TRUE(torv::split_command_line(c.command_line.c_str(), args));
        EXPECT_EQ(args, c.args);
        torv::option_map store;
        std::vector<std::wstring> lines = torv::parse_arguments(args, case_program_name(), store);
        EXPECT_EQ(store, c.options);
        // Guards the begin() + 2 below, which steps over the skip line and the header; with fewer
        // lines the iterator would pass the end.
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(std::vector<std::wstring>(lines.begin() + 2, lines.end()), c.lines);
    }
    for (const first_argument_case& c : first_argument_cases()) {
        SCOPED_TRACE(c.what);
        std::vector<std::wstring> args;
        ASSERT_TRUE(torv::split_command_line(c.command_line.c_str(), args));
        EXPECT_EQ(args, c.args);
        torv::option_map store;
        EXPECT_EQ(torv::parse_arguments(args, case_program_name(), store), c.lines);
        EXPECT_EQ(store, c.options);
    }
}

// The splitting is our own (the shell's library stays unloaded): random
// lines of blanks, quotes, backslashes and letters split as the system
// splits them.
TEST(system_command_line, random_command_lines_split_as_command_line_to_argv_splits_them) {
    const wchar_t alphabet[] = {L' ', L'\t', L'"', L'\\', L'a', L'b', L'-', L'='};
    // A fixed seed makes each run try the same lines, so a failure can be repeated. The unsigned
    // arithmetic wraps at 32 bits by definition.
    std::uint32_t state = 20261219;
    for (int round = 0; round < 20000; ++round) {
        std::wstring line;
        state = state * 1103515245u + 12345u;
        // Takes the upper bits, as the low bits of such a generator repeat after short periods.
        // The length runs from 1 to 14; zero is left out because an empty line has a meaning of
        // its own, checked after the loop.
        const std::size_t length = 1 + (state >> 16) % 14;
        for (std::size_t i = 0; i < length; ++i) {
            state = state * 1103515245u + 12345u;
            line += alphabet[(state >> 16) % (sizeof alphabet / sizeof alphabet[0])];
        }
        int count = 0;
        LPWSTR* system = CommandLineToArgvW(line.c_str(), &count);
        ASSERT_NE(system, nullptr);
        std::vector<std::wstring> expected(system, system + count);
        // The array comes from the system as one block and is freed only after its strings have
        // been copied into expected.
        LocalFree(system);
        std::vector<std::wstring> args;
        ASSERT_TRUE(torv::split_command_line(line.c_str(), args));
        ASSERT_EQ(args, expected) << "line: [" << std::string(line.begin(), line.end()) << "]";
    }
    // An empty line names the program, as the system's does.
    std::vector<std::wstring> args;
    // Unlike split_arguments, which gives an empty vector for an empty line, this call gives one
    // argument. Only the .exe in it is checked, since the path depends on where the test runs.
    ASSERT_TRUE(torv::split_command_line(L"", args));
    ASSERT_EQ(args.size(), 1u);
    EXPECT_NE(args[0].find(L".exe"), std::wstring::npos);
}

class getopt_plugin : public testing::Test {
protected:
    // Runs once before the first test of the suite. The messages below can be answered only after
    // the plugin is registered, and the tests rely on getopt-test having the value v.
    static void SetUpTestSuite() {
        torv::register_getopt_plugin();
        torv::set_predefined_option(L"getopt-test", L"v");
    }
};

// Pins one code per kind of refusal: -4 for a null name, -8 for an envelope whose size or tag does
// not fit the command, -5 for a command that is not known, and 0 for success. Each row builds its
// own message, so what one row spoils cannot reach the next.
TEST_F(getopt_plugin, answers_its_commands_with_the_result_codes) {
    struct row {
        const char* what;
        std::function<int32_t()> send;
        int32_t expected;
    };
    const row rows[] = {
        {"parse", [] {
             auto m = make_message<void>(L"getopt", L"parse");
             return torv::send(m);
         },
         0},
        {"parse does not look at the envelope", [] {
             auto m = make_message<switch_value_data>(L"getopt", L"parse");
             // A size that would be refused by the other commands, yet parse still answers 0.
             m.size = 3;
             return torv::send(m);
         },
         0},
        {"is switch defined: null name", [] {
             auto m = make_message<switch_exists_data>(L"getopt", L"is switch defined");
             return torv::send(m);
         },
         -4},
        {"is switch defined: size 20", [] {
             auto m = make_message<switch_exists_data>(L"getopt", L"is switch defined");
             // The name is valid here, so the size alone can be the cause of -8 and not the null
             // name's -4.
             m.data.name = L"getopt-test";
             m.size = 20;
             return torv::send(m);
         },
         -8},
        {"is switch defined: tag of get cmd switch", [] {
             auto m = make_message<switch_exists_data>(L"getopt", L"is switch defined");
             m.data.name = L"getopt-test";
             // The tag belongs to the other query's data, so a message with the wrong payload type
             // is refused even though its name is set.
             m.type_name = torv::message_tag<switch_value_data>::name();
             return torv::send(m);
         },
         -8},
        {"get cmd switch: null name", [] {
             auto m = make_message<switch_value_data>(L"getopt", L"get cmd switch");
             return torv::send(m);
         },
         -4},
        {"get cmd switch: null tag", [] {
             auto m = make_message<switch_value_data>(L"getopt", L"get cmd switch");
             m.data.name = L"getopt-test";
             m.type_name = nullptr;
             return torv::send(m);
         },
         -8},
        {"the start-up command", [] {
             auto m = make_message<void>(L"getopt", L"startup");
             return torv::send(m);
         },
         -5},
        {"commands are case-sensitive", [] {
             auto m = make_message<void>(L"getopt", L"Parse");
             return torv::send(m);
         },
         -5},
    };
    for (const row& r : rows) EXPECT_EQ(r.send(), r.expected) << r.what;
}

TEST_F(getopt_plugin, tells_whether_an_option_is_defined_and_its_value) {
    // One message is sent twice with another name, so the second answer must overwrite the true
    // left by the first.
    auto exists = make_message<switch_exists_data>(L"getopt", L"is switch defined");
    exists.data.name = L"getopt-test";
    ASSERT_EQ(torv::send(exists), 0);
    EXPECT_TRUE(exists.data.exists);
    exists.data.name = L"getopt-absent";
    ASSERT_EQ(torv::send(exists), 0);
    EXPECT_FALSE(exists.data.exists);

    auto value = make_message<switch_value_data>(L"getopt", L"get cmd switch");
    value.data.name = L"getopt-test";
    ASSERT_EQ(torv::send(value), 0);
    // Compares pointers, not text: the answer must be the very string that the local query
    // returns, without a copy that the caller would have to free.
    EXPECT_EQ(value.data.value, torv::option_value(L"getopt-test"));
    EXPECT_STREQ(value.data.value, L"v");
    value.data.name = L"getopt-absent";
    ASSERT_EQ(torv::send(value), 0);
    // An absent option is no error: the command succeeds and replaces the earlier pointer with
    // null.
    EXPECT_EQ(value.data.value, nullptr);

    EXPECT_TRUE(torv::query_option_defined(L"getopt-test"));
    EXPECT_FALSE(torv::query_option_defined(L"getopt-absent"));
    EXPECT_FALSE(torv::query_option_defined(nullptr));
}

TEST(local_queries, answer_null_names_and_fallbacks) {
    EXPECT_FALSE(torv::is_option_defined(nullptr));
    EXPECT_EQ(torv::option_value(nullptr), nullptr);
    EXPECT_STREQ(torv::option_value_or(L"local-absent", L"fallback"), L"fallback");
}

TEST(predefined_options, never_replace_a_defined_option_and_keep_their_pointers) {
    torv::set_predefined_option(L"predefined-a", L"1");
    const wchar_t* first = torv::option_value(L"predefined-a");
    torv::set_predefined_option(L"predefined-a", L"2");
    // The second setting neither changes the text nor moves it, so a pointer fetched earlier stays
    // usable.
    EXPECT_EQ(torv::option_value(L"predefined-a"), first);
    EXPECT_STREQ(first, L"1");

    // A null value still defines the option, with an empty string; null remains the answer for an
    // option that is not defined.
    torv::set_predefined_option(L"predefined-null", nullptr);
    EXPECT_STREQ(torv::option_value(L"predefined-null"), L"");
    // Neither an empty nor a null name is stored. Parsing differs: the table's "-=v" does yield an
    // option with an empty name.
    torv::set_predefined_option(L"", L"x");
    torv::set_predefined_option(nullptr, L"x");
    EXPECT_FALSE(torv::is_option_defined(L""));
}

TEST(predefined_options, nsev_is_not_accepted_from_the_meta_description) {
    // Both ways of setting an option from inside the program are tried, and neither may define
    // this one.
    torv::set_predefined_option(L"nsev", L"");
    torv::apply_meta_parameter(L"nsev", L"1");
    // Defined only when this program was started with -nsev.
    std::vector<std::wstring> args;
    // The test's own command line is split again to learn what was really given, so the
    // expectation holds with and without the switch.
    ASSERT_TRUE(torv::split_command_line(GetCommandLineW(), args));
    bool on_command_line = false;
    for (const std::wstring& a : args) on_command_line |= a == L"-nsev";
    // And never in an elevated run (every run under Wine).
    EXPECT_EQ(torv::is_option_defined(L"nsev"), on_command_line && !torv::process_is_elevated());
}

// Run by the "options_arguments" test: -locale=de-DE -Trace=t.txt -nsev.
TEST(predefined_with_command_line, the_command_line_value_wins) {
    // Stops the test with a failure when the arguments are missing, rather than letting the checks
    // below run on options that were never given.
    ASSERT_TRUE(torv::is_option_defined(L"locale")) << "needs -locale=de-DE on the command line";
    torv::apply_meta_parameter(L"locale", L"fr-FR");
    EXPECT_STREQ(torv::option_value(L"locale"), L"de-DE");
    // Given, but refused: an elevated run checks every signature.
    EXPECT_EQ(torv::is_option_defined(L"nsev"), !torv::process_is_elevated());
    // The origin is remembered too: the refused meta value leaves locale marked as coming from the
    // command line.
    EXPECT_TRUE(torv::is_command_line_option(L"locale"));
    EXPECT_TRUE(torv::is_option_defined(L"Trace"));
    // Names differ by case, so -Trace does not define trace.
    EXPECT_FALSE(torv::is_option_defined(L"trace"));
}
