#pragma once

// Shared by the download tests: the loopback server, a scratch directory and
// the file checks.

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "files/file_system.h"
#include "l10n/catalog.h"
#include "support/http_test_server.h"
#include "support/test_support.h"

namespace net_test {

inline torv_test::http_test_server& server() {
    static torv_test::http_test_server instance;
    return instance;
}

// A body of n bytes that shows where a piece of it came from.
inline std::string body_of(size_t n) {
    std::string body(n, '\0');
    for (size_t i = 0; i < n; ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return body;
}

inline std::string file_text(const std::wstring& path) {
    std::vector<std::uint8_t> bytes = torv_test::read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

// The whole content of an open file, read from its start without moving
// its file pointer.
inline std::string handle_text(HANDLE file) {
    std::string text;
    char block[65536];
    for (;;) {
        OVERLAPPED at = {};
        at.Offset = static_cast<DWORD>(text.size());
        DWORD got = 0;
        if (!ReadFile(file, block, sizeof block, &got, &at) || got == 0) return text;
        text.append(block, got);
    }
}

// A fresh directory under the temporary directory, ending in a backslash.
inline std::wstring scratch_directory(const std::wstring& name) {
    std::wstring dir = torv_test::temp_directory() + L"torv-net-" + name + L"\\";
    CreateDirectoryW(dir.c_str(), nullptr);
    return dir;
}

// Names parameterised tests after their case's name field, with '_' for
// what may not stand in a test name.
struct case_name {
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
        std::string name = info.param.name;
        for (char& c : name)
            if (!isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    }
};

// The text of a failure with code whose cause is key: the catalog's text
// for the code (a test of the program may have loaded one), else key's.
inline std::wstring failure_text(std::uint32_t code, const wchar_t* key) {
    const wchar_t* text = torv::message_by_code(code);
    return text != nullptr ? std::wstring(text) : std::wstring(torv::message_by_name(key));
}

// Every test starts with a server that forgot earlier rules and counts.
class with_server : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server().available()) << "the test program must run inside tests/support/http_server.py";
        ASSERT_TRUE(server().reset()) << "the loopback server does not answer";
    }
};

}  // namespace net_test
