#include "bootstrap/self_remove.h"

#include <windows.h>

#include <cwchar>

#include "files/file_system.h"
#include "primitives/handle.h"
#include "trace/trace.h"
#include "work/path_removal.h"
#include "work/work_directory.h"
#include "xml/xml.h"

namespace torv {
namespace {

// Where a removal may reach: anywhere for a run that is not elevated;
// for an elevated one only inside its own working directory, when it runs
// from one (empty otherwise: nothing may go).
struct removal_scope {
    bool anywhere = false;
    std::wstring inside;
};

bool may_remove(const removal_scope& scope, const wchar_t* path) {
    if (scope.anywhere) return true;
    if (!scope.inside.empty() && is_inside_directory(path, scope.inside)) return true;
    write_trace(L"Not removed: outside the working directory that this program runs from:");
    write_trace(path);
    return false;
}

// select() callback for "/remove/item": removes each existing item.
bool remove_item(xml::node_ptr item, void* context) {
    const wchar_t* path = item ? item->text() : nullptr;
    if (path != nullptr && file_exists(path) && may_remove(*static_cast<removal_scope*>(context), path))
        remove_path(path);
    return false;
}

}  // namespace

void remove_abandoned_work_directories(const std::wstring& owner) {
    for (abandoned_directory& left : abandoned_work_directories(owner)) {
        if (has_files_in_use(left.path)) {
            write_trace(L"Working directory of an ended run is still in use:");
            write_trace(left.path.c_str());
            continue;
        }
        write_trace(L"Removing the working directory of an ended run:");
        write_trace(left.path.c_str());
        write_trace(L"Attempt to remove directory:");
        write_trace(left.path.c_str());
        remove_held_directory(std::move(left.directory), left.path);
        left.finish();
    }
}

void self_remove(const wchar_t* pid, const wchar_t* list) {
    if (pid != nullptr) {
        write_trace(L"PID to wait:");
        write_trace(pid);
    }
    if (list != nullptr) {
        write_trace(L"Config file:");
        write_trace(list);
    }
    // Relative items of the list are relative to the program's directory.
    std::wstring own_directory = directory_of(nullptr);
    SetCurrentDirectoryW(own_directory.c_str());

    // An elevated run deletes only inside the working directory it runs
    // from: started anywhere else, by anyone, with any list, it would
    // delete as administrator what that list or its folder names (the
    // user's Downloads with it). Its claim is held from here on, so that
    // the directory stays a held one after the process waited for ends.
    removal_scope scope;
    work_directory claim;
    if (!process_is_elevated()) {
        scope.anywhere = true;
    } else if (own_directory_is_protected() && claim.hold_claim_of(own_directory)) {
        scope.inside = own_directory;
    } else {
        write_trace(L"Self-removal refused: the program's folder is not a working directory of this program");
    }

    if (pid != nullptr) {
        DWORD id = static_cast<DWORD>(std::wcstoul(pid, nullptr, 10));
        if (id != 0) {
            Handle process(OpenProcess(SYNCHRONIZE, FALSE, id));
            if (process.valid()) WaitForSingleObject(process.get(), INFINITE);
        }
    }

    if (list != nullptr && file_exists(list)) {
        if (xml::node_ptr document = xml::load_file(list))
            document->select(L"/remove/item", &remove_item, &scope);
    } else {
        write_trace(L"Config file doesn't exist");
    }

    if (may_remove(scope, own_directory.c_str())) remove_path(own_directory.c_str());
}

}  // namespace torv
