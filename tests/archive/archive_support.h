/*
 * Lets a test work on the real file system and read back what a call left there. A
 * scratch_directory removes its tree through remove_tree when it goes out of scope, and list_tree
 * gives sorted relative paths, so a whole tree compares with one expected set. All trace_log
 * objects share one log file and differ in their starting offset; mark() has to come just before
 * the call whose lines are wanted.
 */
#pragma once

// Helpers of the Windows archive tests: scratch
// directories, directory listings and the trace log of the test program.

#include <windows.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "files/file_system.h"
#include "interfaces/progress.h"
#include "support/recording_progress.h"
#include "support/test_support.h"
#include "trace/trace.h"

namespace torv_test {

// Goes depth first, because RemoveDirectoryW removes nothing but empty directories. A missing path
// is left alone, and failed deletions are not reported.
inline void remove_tree(const std::wstring& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return;
    // DeleteFileW refuses a read-only file, and some tests extract such files. The type was read
    // above, before this call replaces the attributes.
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        DeleteFileW(path.c_str());
        return;
    }
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = found.cFileName;
            if (name != L"." && name != L"..") remove_tree(path + L"\\" + name);
        } while (FindNextFileW(search, &found));
        // An open search handle would keep the directory in use, so it is closed before the
        // removal below.
        FindClose(search);
    }
    RemoveDirectoryW(path.c_str());
}

// Relative paths of everything under root; directories end in '\'.
inline std::set<std::wstring> list_tree(const std::wstring& root, const std::wstring& prefix = L"") {
    std::set<std::wstring> result;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((root + L"\\" + prefix + L"*").c_str(), &found);
    // A root that does not exist lists like an empty one.
    if (search == INVALID_HANDLE_VALUE) return result;
    do {
        std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            result.insert(prefix + name + L"\\");
            for (const std::wstring& inner : list_tree(root, prefix + name + L"\\")) result.insert(inner);
        } else {
            result.insert(prefix + name);
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return result;
}

// A fresh directory under the temporary directory, removed with everything in it.
class scratch_directory {
public:
    scratch_directory() : root(torv::make_unique_temp_directory()) {}
    ~scratch_directory() { remove_tree(root); }
    // A copy would delete the same tree while the other object may still use it.
    scratch_directory(const scratch_directory&) = delete;
    scratch_directory& operator=(const scratch_directory&) = delete;
    const std::wstring& path() const { return root; }
    std::wstring operator/(const std::wstring& relative) const { return root + L"\\" + relative; }

private:
    std::wstring root;
};

inline std::string file_text(const std::wstring& path) {
    std::vector<std::uint8_t> bytes = read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

inline std::wstring fixture_file(const std::string& name) {
    return build_file("tests/archive/fixtures/" + name);
}

// The lines this test program writes to its trace log, from mark() on.
// available() is false while the trace log writes nothing to its file.
class trace_log {
public:
    trace_log() {
        // Set up once per process: the first trace_log deletes the log of an earlier run, opens
        // the trace and writes one line, which is what available() looks for.
        static const std::wstring file = [] {
            std::wstring path = build_file("tests/archive/archive_tests_trace.txt");
            DeleteFileW(path.c_str());
            torv::open_trace(path.c_str());
            torv::write_trace(L"archive tests");
            return path;
        }();
        path = file;
        mark();
    }
    bool available() const { return !text().empty(); }
    void mark() { start = text().size(); }
    std::vector<std::wstring> lines_since_mark() const {
        std::vector<std::wstring> lines;
        std::wstring all = text();
        std::size_t at = start;
        while (at < all.size()) {
            std::size_t end = all.find(L'\n', at);
            if (end == std::wstring::npos) end = all.size();
            lines.push_back(all.substr(at, end - at));
            // Steps over the newline, so "a\nb\n" gives a and b without an empty last line.
            at = end + 1;
        }
        return lines;
    }

private:
    // Shared for writing: the trace log keeps the file open.
    std::wstring text() const {
        std::wstring result;
        HANDLE h =
            CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return result;
        std::vector<std::uint8_t> bytes(1 << 20);
        DWORD got = 0;
        std::size_t total = 0;
        while (ReadFile(h, bytes.data() + total, static_cast<DWORD>(bytes.size() - total), &got, nullptr) &&
               got > 0) {
            total += got;
            // A full buffer has to grow here: the next ReadFile would otherwise ask for 0 bytes
            // and end the loop early.
            if (total == bytes.size()) bytes.resize(bytes.size() * 2);
        }
        CloseHandle(h);
        // Joins byte pairs, low byte first: 41 00 becomes L'A'. An odd last byte is dropped.
        for (std::size_t i = 0; i + 1 < total; i += 2)
            result += static_cast<wchar_t>(bytes[i] | (bytes[i + 1] << 8));
        return result;
    }

    std::wstring path;
    std::size_t start = 0;
};

}  // namespace torv_test
