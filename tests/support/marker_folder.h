#pragma once

// Where a planted library of the tests (tests/trust/planted/marker.h) leaves
// its marker for one run: the folder is named to it in TORV_TEST_MARKER_DIR,
// which the runs started meanwhile inherit.

#include <windows.h>

#include <string>

#include "files/file_system.h"
#include "support/test_support.h"

namespace torv_test {

class marker_folder {
public:
    explicit marker_folder(std::wstring folder) : path(std::move(folder)) {
        CreateDirectoryW(path.c_str(), nullptr);
        DeleteFileW(file().c_str());
        SetEnvironmentVariableW(L"TORV_TEST_MARKER_DIR", path.c_str());
    }
    ~marker_folder() {
        SetEnvironmentVariableW(L"TORV_TEST_MARKER_DIR", nullptr);
        DeleteFileW(file().c_str());
        RemoveDirectoryW(path.c_str());
    }
    marker_folder(const marker_folder&) = delete;
    marker_folder& operator=(const marker_folder&) = delete;

    std::wstring file() const { return path + L"\\dependency-loaded"; }
    bool library_loaded() const { return torv::file_exists(file()); }
    // What the library wrote there; empty when it never loaded.
    std::wstring left() const { return read_utf16_file(file()); }

private:
    std::wstring path;
};

}  // namespace torv_test
