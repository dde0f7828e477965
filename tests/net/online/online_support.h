#pragma once

// What the online tests share: the test CA of wex_servers.py in the prefix's
// trust store, the user's connection settings, the records of the loopback
// service, and runs of a program with a trace of its own.

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "support/trace_lines.h"

namespace online_test {

using lines_t = std::vector<std::wstring>;

inline std::wstring environment(const wchar_t* name) {
    wchar_t value[1024];
    DWORD n = GetEnvironmentVariableW(name, value, 1024);
    return n > 0 && n < 1024 ? std::wstring(value, n) : std::wstring();
}

inline std::wstring quote(const std::wstring& text) { return L"\"" + text + L"\""; }

// A proxy setting as WinHTTP reads it from the registry: the user's
// connection settings (HKCU, DefaultConnectionSettings) or the machine's
// default configuration (HKLM, WinHttpSettings). The previous value comes
// back on destruction.
class connection_settings {
public:
    enum class scope { user, machine };
    static constexpr std::uint32_t direct = 1;
    static constexpr std::uint32_t named_proxy = 2;

    static constexpr std::uint32_t script = 4;
    static constexpr std::uint32_t auto_detect = 8;

    connection_settings(scope where, std::uint32_t flags, const std::string& proxy = "",
                        const std::string& script_url = "")
        : value_name(where == scope::user ? L"DefaultConnectionSettings" : L"WinHttpSettings") {
        RegCreateKeyExW(where == scope::user ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE,
                        L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections", 0,
                        nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key, nullptr);
        DWORD size = 0;
        had = RegQueryValueExW(key, value_name, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS;
        if (had) {
            saved.resize(size);
            RegQueryValueExW(key, value_name, nullptr, nullptr, saved.data(), &size);
        }
        std::vector<std::uint8_t> blob;
        auto put32 = [&blob](std::uint32_t v) {
            for (int i = 0; i < 4; ++i) blob.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        };
        put32(where == scope::user ? 0x46 : 0x18);  // the format's mark
        put32(where == scope::user ? 1 : 0);
        put32(flags);
        put32(static_cast<std::uint32_t>(proxy.size()));
        blob.insert(blob.end(), proxy.begin(), proxy.end());
        put32(0);  // no bypass list
        if (where == scope::user) {
            put32(static_cast<std::uint32_t>(script_url.size()));
            blob.insert(blob.end(), script_url.begin(), script_url.end());
            blob.resize(blob.size() + 32, 0);
        }
        ok = RegSetValueExW(key, value_name, 0, REG_BINARY, blob.data(), static_cast<DWORD>(blob.size())) ==
             ERROR_SUCCESS;
    }
    ~connection_settings() {
        if (had)
            RegSetValueExW(key, value_name, 0, REG_BINARY, saved.data(), static_cast<DWORD>(saved.size()));
        else
            RegDeleteValueW(key, value_name);
        RegCloseKey(key);
    }
    connection_settings(const connection_settings&) = delete;
    connection_settings& operator=(const connection_settings&) = delete;

    bool ok = false;

private:
    const wchar_t* value_name;
    HKEY key = nullptr;
    bool had = false;
    std::vector<std::uint8_t> saved;
};

// For the whole run: the test CA in the LocalMachine "Root" store (WinHTTP
// then trusts the loopback service) and direct connections, so that no run
// looks for a proxy on the network. Both are undone at the end.
class online_environment : public ::testing::Environment {
public:
    void SetUp() override {
        ca = environment(L"TORV_TEST_CA");
        ASSERT_FALSE(ca.empty()) << "TORV_TEST_CA is not set: run through tests/net/wex_servers.py";
        ASSERT_EQ(torv_test::run_process(helper(), L"add " + quote(ca)), 0u) << "the test CA was not trusted";
        settings = new connection_settings(connection_settings::scope::user, connection_settings::direct);
        ASSERT_TRUE(settings->ok);
    }
    void TearDown() override {
        delete settings;
        settings = nullptr;
        if (!ca.empty()) {
            EXPECT_EQ(torv_test::run_process(helper(), L"remove " + quote(ca)), 0u);
        }
    }

private:
    static std::wstring helper() { return torv_test::build_file("helpers/test_ca.exe"); }
    std::wstring ca;
    connection_settings* settings = nullptr;
};

inline const bool environment_registered =
    (::testing::AddGlobalTestEnvironment(new online_environment), true);

// One request as the loopback service recorded it.
struct recorded_request {
    bool found = false;
    std::string request_line;
    std::vector<std::string> headers;
    std::string body;
};

// The n-th request (from 1) that asked the service for the answer name.
inline recorded_request recorded(const std::string& name, int n = 1) {
    std::wstring base = environment(L"TORV_TEST_RECORDS") + L"\\" + std::wstring(name.begin(), name.end()) +
                        L"-" + std::to_wstring(n);
    recorded_request r;
    std::vector<std::uint8_t> head = torv_test::read_file(base + L".head");
    if (head.empty()) return r;
    r.found = true;
    std::string line;
    for (std::uint8_t c : head) {
        if (c != '\n') {
            line += static_cast<char>(c);
            continue;
        }
        if (r.request_line.empty())
            r.request_line = line;
        else
            r.headers.push_back(line);
        line.clear();
    }
    std::vector<std::uint8_t> body = torv_test::read_file(base + L".body");
    r.body.assign(body.begin(), body.end());
    return r;
}

// The lines the CONNECT proxy logged.
inline std::vector<std::string> proxy_log() {
    std::vector<std::uint8_t> bytes =
        torv_test::read_file(environment(L"TORV_TEST_RECORDS") + L"\\proxy.log");
    std::vector<std::string> lines;
    std::string line;
    for (std::uint8_t c : bytes) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += static_cast<char>(c);
        }
    }
    return lines;
}

// A fresh file name in the temporary directory for this run.
inline std::wstring scratch(const std::wstring& name) {
    static const std::wstring tag = std::to_wstring(GetCurrentProcessId());
    return torv_test::temp_directory() + L"torv-online-" + tag + L"-" + name;
}

inline size_t count(const lines_t& lines, const std::wstring& line) {
    size_t n = 0;
    for (const std::wstring& l : lines) n += l == line;
    return n;
}

inline std::string narrow(const std::wstring& text) {
    std::string result;
    for (wchar_t c : text) result += c < 128 ? static_cast<char>(c) : '?';
    return result;
}

}  // namespace online_test
