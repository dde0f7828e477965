#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace torv {

class progress;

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
    // Frees every loaded module and discards the records.
    void unload();

private:
    std::vector<module_record> items;
};

// The whole plug-in run, from the progress window to the exit code. progress
// is the main sequence's: taken here only when it is still null.
int run_plugins(module_list& modules, progress*& progress);

}  // namespace torv
