#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "support/test_support.h"
#include "support/trace_lines.h"
#include "trace/trace.h"

namespace torv_test {

inline std::vector<std::wstring> trace_lines(const std::wstring& path) {
    return split_lines(read_shared_utf16_file(path));
}

// The trace of this test process (a file of the build tree named after the
// test program), switched on once; a capture sees only the lines written
// after it was made.
class trace_capture {
public:
    trace_capture() : skip(read_shared_utf16_file(path()).size()) {}
    std::vector<std::wstring> lines() const { return split_lines(read_shared_utf16_file(path()).substr(skip)); }

private:
    static const std::wstring& path() {
        static const std::wstring file = [] {
            wchar_t own[MAX_PATH];
            DWORD n = GetModuleFileNameW(nullptr, own, MAX_PATH);
            std::wstring name(own, n < MAX_PATH ? n : 0);
            name = name.substr(name.find_last_of(L"\\/") + 1);
            std::wstring p = build_file(std::string(name.begin(), name.end()) + ".trace");
            DeleteFileW(p.c_str());
            torv::open_trace(p.c_str());
            return p;
        }();
        return file;
    }
    size_t skip;
};

}  // namespace torv_test
