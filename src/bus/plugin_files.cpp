#include "bus/plugin_files.h"

#include <memory>

#include "bus/call.h"
#include "bus/log/trace.h"
#include "bus/options/options.h"
#include "foundation/file_system.h"
#include "trust/dll_search.h"
#include "trust/signature.h"
#include "ui/progress.h"

namespace torv {
namespace {

bool ends_with_separator(const std::wstring& path) {
    return !path.empty() && (path.back() == L'\\' || path.back() == L'/');
}

// The file's directory, ending in a backslash; empty when it cannot be built.
std::wstring directory_part(const std::wstring& path) {
    std::vector<wchar_t> buffer(8192);
    DWORD n = GetFullPathNameW(path.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
    if (n == 0 || n >= buffer.size()) return std::wstring();
    std::wstring full(buffer.data(), n);
    std::size_t slash = full.find_last_of(L'\\');
    return slash == std::wstring::npos ? std::wstring() : full.substr(0, slash + 1);
}

// The PATH variable, and whether it is set at all.
bool read_path(std::wstring& value) {
    DWORD n = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    if (n == 0) {
        value.clear();
        return GetLastError() != ERROR_ENVVAR_NOT_FOUND;
    }
    std::vector<wchar_t> buffer(n);
    DWORD got = GetEnvironmentVariableW(L"PATH", buffer.data(), n);
    value.assign(buffer.data(), got < n ? got : 0);
    return true;
}

}  // namespace

void module_list::unload() {
    for (module_record& record : items) {
        if (record.loaded && record.module != nullptr) FreeLibrary(record.module);
        record.module = nullptr;
        record.loaded = false;
    }
    items.clear();
}

std::wstring resolve_plugin_dir(const wchar_t* name) {
    std::wstring dir(name != nullptr ? name : L"");
    bool absolute = dir.size() > 2 && (dir[1] == L':' || (dir[0] == L'\\' && dir[1] == L'\\'));
    if (absolute) return dir;
    std::wstring program = module_path();
    std::size_t slash = program.find_last_of(L'\\');
    if (slash == std::wstring::npos) return std::wstring();
    return program.substr(0, slash + 1) + dir;
}

std::set<std::wstring> find_plugin_files(const wchar_t* dir) {
    std::set<std::wstring> files;
    std::wstring base = resolve_plugin_dir(dir);
    if (base.empty()) return files;
    std::wstring pattern = base + L"\\*.torv";
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return files;
    do {
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        files.insert(base + (ends_with_separator(base) ? L"" : L"\\") + found.cFileName);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return files;
}

void load_plugin_files(module_list& modules, const std::set<std::wstring>& files) {
    std::vector<module_record>& records = modules.records();
    for (const std::wstring& file : files) {
        module_record record;
        record.path = file;
        records.push_back(record);
    }
    for (std::size_t i = 0; i < records.size(); ++i) {
        get_progress()->pulse();
        const std::wstring path = records[i].path;
        if (path.empty()) continue;
        // Held against writing from its check until it is loaded, so that
        // what loads is what was checked.
        std::unique_ptr<trusted_file> checked;
        if (!query_option_defined(L"nsev")) {
            checked.reset(new trusted_file(path.c_str()));
            if (!checked->trusted()) continue;
        }

        // The file's own directory goes first in PATH, so that libraries it
        // brings along are found while it loads.
        std::wstring dir = directory_part(path);
        bool had_path = false;
        if (!dir.empty()) {
            had_path = read_path(records[i].saved_path);
            SetEnvironmentVariableW(L"PATH", (dir + L";" + records[i].saved_path).c_str());
        }
        write_trace(L"Loading:");
        write_trace(path.c_str());
        HMODULE module = load_plugin_library(path.c_str());
        if (!dir.empty()) {
            if (!records[i].saved_path.empty()) SetEnvironmentVariableW(L"PATH", records[i].saved_path.c_str());
            // PATH was not set before: remove it again rather than keep ours.
            else if (!had_path) SetEnvironmentVariableW(L"PATH", nullptr);
        }
        records[i].module = module;
        records[i].loaded = module != nullptr;
    }
}

void call_plugin_entries(module_list& modules) {
    for (module_record& record : modules.records()) {
        get_progress()->pulse();
        if (!record.loaded) continue;
        auto entry = reinterpret_cast<plugin_init_function>(
            reinterpret_cast<void*>(GetProcAddress(record.module, "TORVInit")));
        if (entry != nullptr) entry(&::call);
    }
}

void unload_plugin_files(module_list& modules) { modules.unload(); }

}  // namespace torv
