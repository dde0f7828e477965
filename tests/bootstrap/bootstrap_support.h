/*
 * Gives tests scratch directories, files and ZIP bytes to work on, with guard objects that undo
 * what a test changes. The guards work by scope: a constructor saves or takes something and the
 * destructor restores or releases it, so the guard declared last is undone first. The system's
 * restart list is read from the registry in two ways, as separate strings for a test to query and
 * as raw bytes to be written back. The archive is built wholly in memory.
 */
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "files/file_system.h"
#include "support/test_support.h"
#include "support/trace_capture.h"
#include "support/trace_lines.h"
#include "trace/trace.h"
#include "work/path_removal.h"

namespace bootstrap_test {

using torv_test::in_order;
using torv_test::split_lines;

using torv_test::trace_capture;
using torv_test::trace_lines;

inline void make_file(const std::wstring& path, const std::string& text = "x") {
    torv_test::write_file(path, text.data(), text.size());
}

inline bool exists(const std::wstring& path) { return torv::file_exists(path); }

// A fresh directory under the temporary directory, holding a file of its own
// so that the parent walk of a removal below it stops here; removed at the
// end.
class sandbox {
public:
    sandbox() : root(torv::make_unique_temp_directory()) { make_file(root + L"\\keep"); }
    ~sandbox() {
        std::vector<std::wstring> files, directories{root};
        torv::walk_tree(root, files, directories);
        for (const auto& f : files) {
            // DeleteFileW refuses a read-only file, so the attributes are reset first.
            SetFileAttributesW(f.c_str(), FILE_ATTRIBUTE_NORMAL);
            DeleteFileW(f.c_str());
        }
        // RemoveDirectoryW takes only an empty directory, hence the files first and then the list
        // backwards; the root was put in first and so goes last.
        for (auto it = directories.rbegin(); it != directories.rend(); ++it) RemoveDirectoryW(it->c_str());
    }
    // A copy would remove the same tree a second time, while the other object may still be using
    // it.
    sandbox(const sandbox&) = delete;
    sandbox& operator=(const sandbox&) = delete;

    // root + "\" + relative; directories on the way are made.
    std::wstring dir(const std::wstring& relative) const {
        std::wstring path = root;
        size_t start = 0;
        // Makes one level per pass: "a\b" creates root\a, then root\a\b. The result of
        // CreateDirectoryW is not looked at, so levels that are already there do no harm.
        while (start <= relative.size()) {
            size_t end = relative.find(L'\\', start);
            if (end == std::wstring::npos) end = relative.size();
            path += L"\\" + relative.substr(start, end - start);
            CreateDirectoryW(path.c_str(), nullptr);
            start = end + 1;
        }
        return path;
    }
    std::wstring file(const std::wstring& relative, const std::string& text = "x") const {
        size_t slash = relative.rfind(L'\\');
        // Creating a file does not create its parents, so they are made first; a name without a
        // backslash goes directly into the root.
        if (slash != std::wstring::npos) dir(relative.substr(0, slash));
        std::wstring path = root + L"\\" + relative;
        make_file(path, text);
        return path;
    }

    const std::wstring root;
};

// TEMP and TMP of the processes this one starts, for the life of the object.
class temp_for_children {
public:
    explicit temp_for_children(const std::wstring& directory) {
        for (const wchar_t* name : {L"TEMP", L"TMP"}) {
            wchar_t value[1024] = L"";
            DWORD n = GetEnvironmentVariableW(name, value, 1024);
            // The order matters to the destructor: index 0 is TEMP, index 1 is TMP. An unset
            // variable gives n == 0 and is saved as an empty string.
            saved.push_back(n > 0 && n < 1024 ? std::wstring(value) : std::wstring());
            // Changes this process's own environment, which children inherit when they start; a
            // process already running keeps its old values.
            SetEnvironmentVariableW(name, directory.c_str());
        }
    }
    ~temp_for_children() {
        // A null value removes the variable, so one that was unset before is unset again rather
        // than left empty.
        SetEnvironmentVariableW(L"TEMP", saved[0].empty() ? nullptr : saved[0].c_str());
        SetEnvironmentVariableW(L"TMP", saved[1].empty() ? nullptr : saved[1].c_str());
    }
    temp_for_children(const temp_for_children&) = delete;
    temp_for_children& operator=(const temp_for_children&) = delete;

private:
    std::vector<std::wstring> saved;
};

// The entries of PendingFileRenameOperations (source and target strings).
inline std::vector<std::wstring> pending_renames() {
    std::vector<std::wstring> entries;
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"System\\CurrentControlSet\\Control\\Session Manager", 0,
                      KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return entries;
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, &type, nullptr, &size) ==
            ERROR_SUCCESS &&
        size > 0) {
        // The size is in bytes; the extra element leaves room for an odd byte count, which the
        // division rounds down.
        std::vector<wchar_t> data(size / sizeof(wchar_t) + 1, L'\0');
        RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, &type,
                         reinterpret_cast<BYTE*>(data.data()), &size);
        std::wstring current;
        for (size_t i = 0; i < size / sizeof(wchar_t); ++i) {
            // Each terminator closes an entry, also an empty one, which is how a deletion's
            // missing target appears. The characters "x", 0, 0, 0 give "x", "" and "": source,
            // empty target, and the end of the list.
            if (data[i] == L'\0') {
                entries.push_back(current);
                current.clear();
            } else {
                current += data[i];
            }
        }
    }
    RegCloseKey(key);
    return entries;
}

inline bool ends_with_ignoring_case(const std::wstring& text, const std::wstring& tail) {
    return text.size() >= tail.size() &&
           _wcsicmp(text.c_str() + text.size() - tail.size(), tail.c_str()) == 0;
}

inline bool is_pending_deletion(const std::wstring& path) {
    for (const std::wstring& entry : pending_renames())
        if (ends_with_ignoring_case(entry, path)) return true;
    return false;
}

// Takes the prefix's restart list back to what it was, so that a later boot
// of the test prefix deletes nothing.
class pending_renames_restorer {
public:
    pending_renames_restorer() {
        HKEY key;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"System\\CurrentControlSet\\Control\\Session Manager", 0,
                          KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
            return;
        DWORD size = 0;
        had = RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, &type, nullptr, &size) ==
              ERROR_SUCCESS;
        if (had) {
            // Kept as raw bytes together with the type, so that the empty strings and terminators
            // inside the list come back exactly.
            saved.resize(size);
            RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, &type, saved.data(), &size);
        }
        RegCloseKey(key);
    }
    ~pending_renames_restorer() {
        HKEY key;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"System\\CurrentControlSet\\Control\\Session Manager", 0,
                          KEY_SET_VALUE, &key) != ERROR_SUCCESS)
            return;
        if (had)
            RegSetValueExW(key, L"PendingFileRenameOperations", 0, type, saved.data(),
                           static_cast<DWORD>(saved.size()));
        else
            RegDeleteValueW(key, L"PendingFileRenameOperations");
        RegCloseKey(key);
    }

private:
    bool had = false;
    DWORD type = REG_MULTI_SZ;
    std::vector<BYTE> saved;
};

// A file opened without any sharing: it cannot be deleted meanwhile.
class locked_file {
public:
    // Share mode 0 also makes the open fail if another handle with access to the data is open, so
    // check ok() before relying on the lock. Declare it after the sandbox that holds the file, so
    // that the handle closes before the tree is removed.
    explicit locked_file(const std::wstring& path)
        : handle(CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr)) {}
    ~locked_file() {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
    locked_file(const locked_file&) = delete;
    locked_file& operator=(const locked_file&) = delete;
    bool ok() const { return handle != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle;
};

}  // namespace bootstrap_test

namespace bootstrap_test {

// A ZIP archive of stored (uncompressed) files, as a package's nested
// archive or content archive.
inline std::vector<std::uint8_t> stored_zip(
    const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& files) {
    std::vector<std::uint8_t> z, central;
    // ZIP numbers are little-endian: 0x04034b50 goes out as 50 4B 03 04, which begins with "PK".
    auto put16 = [](std::vector<std::uint8_t>& b, unsigned v) {
        b.push_back(static_cast<std::uint8_t>(v));
        b.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    auto put32 = [&put16](std::vector<std::uint8_t>& b, std::uint32_t v) {
        put16(b, v & 0xFFFF);
        put16(b, v >> 16);
    };
    for (const auto& [name, data] : files) {
        std::uint32_t crc = 0xFFFFFFFFu;
        for (std::uint8_t c : data) {
            crc ^= c;
            // CRC-32 bit by bit, lowest bit first: 0u - (crc & 1) is all ones when the low bit is
            // set and zero otherwise, so the polynomial is applied only then.
            for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
        }
        crc = ~crc;
        auto size = static_cast<std::uint32_t>(data.size());
        // Taken before the local header is written, since the central entry must point at that
        // header's first byte.
        auto offset = static_cast<std::uint32_t>(z.size());
        put32(z, 0x04034b50);
        put16(z, 10);
        put16(z, 0);
        put16(z, 0);
        put16(z, 0);
        // A DOS date of 1 January 1980: year 0, month 1 shifted left by 5, plus day 1.
        put16(z, 0x21);
        put32(z, crc);
        // Compressed and uncompressed size, equal because the data is stored.
        put32(z, size);
        put32(z, size);
        put16(z, static_cast<unsigned>(name.size()));
        put16(z, 0);
        z.insert(z.end(), name.begin(), name.end());
        z.insert(z.end(), data.begin(), data.end());
        put32(central, 0x02014b50);
        put16(central, 20);
        put16(central, 10);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0x21);
        put32(central, crc);
        put32(central, size);
        put32(central, size);
        put16(central, static_cast<unsigned>(name.size()));
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put32(central, 0);
        put32(central, offset);
        central.insert(central.end(), name.begin(), name.end());
    }
    // The central directory follows all the local entries. For one file "a" of one byte it starts
    // at 30 + 1 + 1 = 32 and is 46 + 1 = 47 bytes long.
    auto central_offset = static_cast<std::uint32_t>(z.size());
    z.insert(z.end(), central.begin(), central.end());
    put32(z, 0x06054b50);
    put16(z, 0);
    put16(z, 0);
    // Entries on this disk and in total; the fields are 16 bits wide, so the list must stay below
    // 65536 files.
    put16(z, static_cast<unsigned>(files.size()));
    put16(z, static_cast<unsigned>(files.size()));
    put32(z, static_cast<std::uint32_t>(central.size()));
    put32(z, central_offset);
    put16(z, 0);
    return z;
}

}  // namespace bootstrap_test
