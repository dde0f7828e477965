// An argument that the program writes on a command line reaches the started
// program whole, as the system's parser splits it (CommandLineToArgvW, what
// a module uses) and as our own does.
#include <gtest/gtest.h>

// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <string>

#include "options/command_line.h"

TEST(quoted_argument, arrives_whole_through_the_systems_parser) {
    const std::wstring cases[] = {
        L"--fileserver=https://example.com/base/",
        L"--fileserver=https://example.com/a b --other-switch/",
        L"--fileserver=https://example.com/\" --other-switch \"",
        L"--fileserver=https://example.com/\\\" --other-switch",
        L"--fileserver=https://example.com/a b\\",
        L"--fileserver=https://example.com/a b\\\\",
        L"--fileserver=x\t--other-switch",
        L"--fileserver=\\\\server\\share\\",
        L"--fileserver=\"\"\"",
        L"",
    };
    for (const std::wstring& argument : cases) {
        SCOPED_TRACE(std::string(argument.begin(), argument.end()));
        const std::wstring quoted = torv::quoted_argument(argument);
        const std::wstring command = L"\"C:\\app\\module.exe\" --helper-exit=3 " + quoted;
        int count = 0;
        wchar_t** args = CommandLineToArgvW(command.c_str(), &count);
        ASSERT_NE(args, nullptr);
        ASSERT_EQ(count, 3);
        EXPECT_EQ(std::wstring(args[2]), argument);
        LocalFree(args);
        std::vector<std::wstring> ours = torv::split_arguments(command);
        ASSERT_EQ(ours.size(), 3u);
        EXPECT_EQ(ours[2], argument);
    }
    // Nothing that needs no quotes gets them: the usual line stays as it was.
    EXPECT_EQ(torv::quoted_argument(L"--fileserver=http://127.0.0.1:8080/x/"),
              L"--fileserver=http://127.0.0.1:8080/x/");
}
