#pragma once

#include <windows.h>

#include <set>
#include <string>
#include <vector>

#include "work/work_directory.h"

namespace torv {

// One discovered plug-in file.
struct module_record {
    std::wstring path;
    HMODULE module = nullptr;
    bool loaded = false;
    // PATH as it was before this file's directory was put in front of it.
    std::wstring saved_path;
};

// The run's plug-in files, in the order they were appended. Every module
// still loaded is freed when the list goes away.
class module_list {
public:
    module_list() = default;
    ~module_list() { unload(); }
    module_list(const module_list&) = delete;
    module_list& operator=(const module_list&) = delete;

    std::vector<module_record>& records() { return items; }
    // Frees every loaded module and discards the records, then removes the
    // copies made for checking.
    void unload();
    // Where plug-in files from outside the protected working base are
    // copied, to be checked and loaded from there (made on first use).
    work_directory& copies() { return copy_directory; }

private:
    std::vector<module_record> items;
    work_directory copy_directory;
};

// A directory name made absolute against the program's directory; empty
// when the path cannot be built.
std::wstring resolve_plugin_dir(const wchar_t* name);
// Whether an elevated run may load plug-ins from dir: a held working
// directory of this program, or a folder that the administrators own,
// reached without a link; traced when not. Any dir for a run that is not
// elevated.
bool plugin_directory_allowed(const std::wstring& dir);
// The "*.torv" files (not directories) directly inside dir, full paths.
std::set<std::wstring> find_plugin_files(const wchar_t* dir);
// Appends a record per file, then loads every record of the list that
// passes the signature check (unless "nsev" is given).
void load_plugin_files(module_list& modules, const std::set<std::wstring>& files);
// Calls each loaded file's "TORVInit" with the address of "call".
void call_plugin_entries(module_list& modules);
void unload_plugin_files(module_list& modules);

}  // namespace torv
