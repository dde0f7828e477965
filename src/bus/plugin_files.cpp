#include "bus/plugin_files.h"

#include <map>
#include <memory>

#include "bus/call.h"
#include "files/file_handles.h"
#include "files/file_system.h"
#include "files/links.h"
#include "interfaces/progress.h"
#include "options/options.h"
#include "trace/trace.h"
#include "trust/dll_search.h"
#include "trust/signature.h"
#include "work/tree_removal.h"

namespace torv {
namespace {

// The folder part of path, ending in a separator; empty for a bare name.
std::wstring folder_of(const std::wstring& path) {
    std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

// The libraries ("*.dll", files only) in folder, which ends in a separator:
// what the system searches there for a plug-in's imports.
std::vector<std::wstring> libraries_in(const std::wstring& folder) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((folder + L"*.dll").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
        names.push_back(found.cFileName);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return names;
}

// Whether every library in folder is validly signed (by the package's
// signer, when it asks for that); each one that is not is traced.
bool libraries_signed(const std::wstring& folder) {
    bool all = true;
    for (const std::wstring& name : libraries_in(folder)) {
        const std::wstring library = folder + name;
        if (trusted_file(library.c_str()).trusted()) continue;
        write_trace(L"Library beside the plug-in is not validly signed:");
        write_trace(library.c_str());
        all = false;
    }
    return all;
}

// Whether a plug-in file may be checked and loaded where it is: for an
// elevated run only inside a held working directory, reached without a
// link, and with nothing unchecked beside it that its imports could find
// (the folder's answer is kept in signed_folders); for any other run
// anywhere (there is no boundary between the run and the user to defend).
bool loads_in_place(const std::wstring& path, HANDLE held, std::map<std::wstring, bool>& signed_folders) {
    if (!process_is_elevated()) return true;
    // Not anywhere in the base: unelevated programs may make folders in
    // the system's temporary folder, only not in a run's own directory.
    if (!inside_held_work_directory(path) || !reached_without_links(held, path)) return false;
    const std::wstring folder = folder_of(path);
    auto known = signed_folders.find(folder);
    if (known == signed_folders.end()) known = signed_folders.emplace(folder, libraries_signed(folder)).first;
    return known->second;
}

// Copies what source holds into a new file name in directory, held against
// writing from the moment it is complete. Invalid on failure (also when
// name exists there already).
Handle copy_held(HANDLE source, HANDLE directory, const std::wstring& name) {
    Handle written = create_file_below(directory, name);
    if (!written.valid()) return Handle();
    if (!copy_contents(source, written.get())) {
        delete_through(written.get());
        return Handle();
    }
    return reopen_read_only(written);
}

// The plug-in file held as source copied into the list's copies directory;
// copy_path is its path there. The libraries beside it ("*.dll") come
// along, so that it still finds its own, but only those that are validly
// signed (by the package's signer, when it asks for that), each copied
// through the hold it was checked through: the copies directory is searched
// for the plug-in's imports, and nothing unchecked may lie there. Invalid
// on failure.
Handle copy_for_checking(module_list& modules, HANDLE source, const std::wstring& path,
                         std::wstring& copy_path) {
    work_directory& copies = modules.copies();
    if (copies.path().empty() && !copies.make()) return Handle();
    const std::wstring name = path.substr(folder_of(path).size());
    Handle copy = copy_held(source, copies.directory_handle(), name);
    if (!copy.valid()) return Handle();
    copy_path = copies.path() + L"\\" + name;
    const std::wstring folder = folder_of(path);
    for (const std::wstring& library_name : libraries_in(folder)) {
        const std::wstring library = folder + library_name;
        trusted_file checked(library.c_str());
        if (checked.trusted()) {
            copy_held(checked.handle(), copies.directory_handle(), library_name);
        } else {
            write_trace(L"Library beside the plug-in not copied: it is not validly signed");
            write_trace(library.c_str());
        }
    }
    return copy;
}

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
    if (!copy_directory.path().empty() && copy_directory.directory_handle() != nullptr) {
        const std::wstring path = copy_directory.path();
        remove_tree(copy_directory.take_directory(), path, nullptr, nullptr);
        copy_directory.finish_removal();
    }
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

bool plugin_directory_allowed(const std::wstring& dir) {
    if (!process_is_elevated() || inside_held_work_directory(dir)) return true;
    // Elsewhere only a folder that no unelevated program can write: reached
    // without a link and owned by the administrators (read-only media of the
    // maker's, a folder under Program Files). Its files are still copied and
    // checked before they load.
    if (is_administrators_folder(dir)) return true;
    write_trace(
        L"Plug-in directory refused: it is neither a working directory of this program nor a folder "
        L"of the administrators:");
    write_trace(dir.c_str());
    return false;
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
    std::map<std::wstring, bool> signed_folders;
    for (const std::wstring& file : files) {
        module_record record;
        record.path = file;
        records.push_back(record);
    }
    for (std::size_t i = 0; i < records.size(); ++i) {
        get_progress()->pulse();
        const std::wstring found = records[i].path;
        if (found.empty()) continue;
        std::wstring path = found;
        // Held against writing from its check until it is loaded, so that
        // what loads is what was checked. A file outside the protected base
        // is first copied into it through its hold: a link re-pointed in the
        // user's folder after that reaches nothing that loads.
        std::unique_ptr<trusted_file> checked;
        if (!query_option_defined(L"nsev")) {
            Handle held = hold_against_writing(found.c_str());
            if (held.valid() && !loads_in_place(found, held.get(), signed_folders)) {
                std::wstring copy;
                held = copy_for_checking(modules, held.get(), found, copy);
                if (!held.valid()) {
                    write_trace(L"Plug-in file cannot be copied to be checked:");
                    write_trace(found.c_str());
                    continue;
                }
                path = copy;
            }
            checked.reset(new trusted_file(std::move(held), path.c_str()));
            if (!checked->trusted()) continue;
        }

        // The directory it loads from goes first in PATH, so that libraries
        // it brings along are found while it loads; for a copy, that is the
        // copies directory, never the folder it was found in.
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
            if (!records[i].saved_path.empty())
                SetEnvironmentVariableW(L"PATH", records[i].saved_path.c_str());
            // PATH was not set before: remove it again rather than keep ours.
            else if (!had_path)
                SetEnvironmentVariableW(L"PATH", nullptr);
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
