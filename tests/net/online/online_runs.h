#pragma once

// Runs of the online mode for the tests: files put on the loopback servers,
// a package of the signed stub with the meta description asked for, and what
// a run left (its exit code, its trace, the module's command line).

#include <windows.h>

#include <string>
#include <vector>

#include "online_support.h"
#include "package/storage_writer.h"
#include "work/path_removal.h"

namespace online_test {

using bytes = std::vector<std::uint8_t>;

inline std::string narrow_path(const std::wstring& text) { return narrow(text); }

// The served tree (tests/support/http_server.py) as this process sees it.
inline std::wstring http_root() {
    std::wstring unix_root = environment(L"TORV_HTTP_ROOT");
    return torv_test::wine_path(std::string(unix_root.begin(), unix_root.end()));
}

inline std::wstring http_base(const std::wstring& folder) {
    return L"http://127.0.0.1:" + environment(L"TORV_HTTP_PORT") + L"/" + folder + L"/";
}

// The same tree served over HTTPS by wex_servers.py.
inline std::wstring https_base(const std::wstring& folder) {
    return L"https://localhost/files/" + folder + L"/";
}

inline void make_directories(const std::wstring& path) {
    for (size_t i = 3; i <= path.size(); ++i)
        if (i == path.size() || path[i] == L'\\') CreateDirectoryW(path.substr(0, i).c_str(), nullptr);
}

// Puts a file on the server below folder; relative uses backslashes.
inline void serve(const std::wstring& folder, const std::wstring& relative, const bytes& content) {
    std::wstring path = http_root() + L"\\" + folder + L"\\" + relative;
    make_directories(path.substr(0, path.rfind(L'\\')));
    ASSERT_TRUE(torv_test::write_file(path, content.data(), content.size()));
}

inline void serve(const std::wstring& folder, const std::wstring& relative, const std::string& text) {
    serve(folder, relative, bytes(text.begin(), text.end()));
}

inline bytes module_bytes(bool is_signed) {
    return torv_test::read_file(
        torv_test::build_file(is_signed ? "helpers/setup_helper-signed.exe" : "helpers/setup_helper.exe"));
}

// The usual product: the module as the one start-up file.
inline const char usual_product[] =
    "<root><file name=\"module.exe\" path=\"app\" startup=\"true\"/>"
    "<file name=\"manual.pdf\" path=\"doc\" startup=\"false\"/></root>";

struct alien {
    std::string target;  // the target element's text; none when empty
    bool product = true;
    bool module = true;
    bool params = true;
    std::string extra_params;
    std::string wex_request = "<a>x</a>";
    std::string beside;  // more of the meta description, outside alien
    std::string module_name = "app\\module.exe";
};

// A package of the signed stub with the meta description for a.
inline std::wstring package(const std::wstring& name, const alien& a, const std::wstring& record) {
    std::string meta = "<meta><alien>";
    if (!a.target.empty()) meta += "<target>" + a.target + "</target>";
    if (a.product) meta += "<download><product name=\"product.xml\" path=\"\"/></download>";
    meta += "<wex-request>" + a.wex_request + "</wex-request><launch>";
    if (a.module) meta += "<module>" + a.module_name + "</module>";
    if (a.params)
        meta += "<params>--helper-record=\"" + narrow_path(record) + "\"" + a.extra_params + "</params>";
    meta += "</launch></alien>" + a.beside + "</meta>";
    std::string error;
    bytes payload = torv::storage::compose_payload({{u"meta.xml", bytes(meta.begin(), meta.end())}}, error);
    bytes packed =
        torv::storage::pack(torv_test::read_file(torv_test::build_file("torv-signed.exe")), payload, error);
    EXPECT_FALSE(packed.empty()) << error;
    std::wstring path = scratch(name + L".exe");
    EXPECT_TRUE(torv_test::write_file(path, packed.data(), packed.size()));
    return path;
}

struct online_run {
    DWORD code = 0;
    lines_t trace;
    std::wstring module_command;  // empty when the module did not run
};

inline online_run run(const std::wstring& name, const alien& a, const std::wstring& arguments) {
    std::wstring record = scratch(name + L".record");
    std::wstring trace = scratch(name + L".trace");
    std::wstring exe = package(name, a, record);
    online_run r;
    r.code = torv_test::run_process(exe, L"--trace=" + quote(trace) + L" " + arguments, 60000);
    r.trace = torv_test::split_lines(torv_test::read_utf16_file(trace));
    r.module_command = torv_test::read_utf16_file(record);
    for (const std::wstring& f : {record, trace, exe}) DeleteFileW(f.c_str());
    return r;
}

inline bool ends_with(const std::wstring& text, const std::wstring& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A target directory of the test's own, removed at the end.
struct target_dir {
    std::wstring path =
        scratch(L"target-" + std::to_wstring(GetTickCount()) + L"-" + std::to_wstring(++serial));
    ~target_dir() { torv::remove_path(path.c_str()); }
    static inline int serial = 0;
};

}  // namespace online_test
