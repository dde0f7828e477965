#pragma once

#include <string>
#include <utility>
#include <vector>

#include "primitives/handle.h"

namespace torv {

// The working directory of a run: the work base (work_base(): the system's
// temporary folder for an elevated run, the user's otherwise) followed by a
// new braced GUID, with a claim file of the same name and claim_suffix
// beside it that marks the directory as this program's own.
//
// While the object holds them, both stay open without delete sharing: nobody
// can rename, replace or remove the directory (the user may delete and
// rename entries of the temporary directory itself), and a later run that
// cannot open the claim for deletion knows that its owner still runs. A run
// that was killed leaves the claim unheld, and the next run removes what it
// left (remove_abandoned_work_directories).
class work_directory {
public:
    work_directory() = default;
    // Ends the claim and keeps the directory (see keep).
    ~work_directory() { keep(); }
    work_directory(const work_directory&) = delete;
    work_directory& operator=(const work_directory&) = delete;

    // Makes the directory and its claim, new; false (nothing left behind)
    // when either cannot be made. The directory is made with its protected
    // security descriptor and held by the call that creates it.
    bool make();
    // The directory's path, without a trailing backslash; empty until made.
    const std::wstring& path() const { return directory; }
    // The hold on the directory itself (opened with held_directory_access),
    // for its removal through it; the claim stays held.
    Handle take_directory() { return std::move(directory_hold); }
    // The directory itself, held; null once taken.
    HANDLE directory_handle() const { return directory_hold.get(); }
    // The directory stays on purpose: the claim file goes, so that no later
    // run removes it.
    void keep();
    // After the directory was removed: the claim file goes when nothing is
    // left of the directory, and stays unheld otherwise, so that a later run
    // removes the rest.
    void finish_removal();

    // Holds an existing claim, for a process that runs from inside the
    // directory (the launched copy), so that a later run sees the directory
    // in use even when the run that made it is gone. False when directory
    // has no claim.
    bool hold_claim_of(const std::wstring& directory);

private:
    std::wstring directory;
    Handle directory_hold;
    Handle claim_hold;
};

// The suffix of a claim file: "{guid}" + claim_suffix.
extern const wchar_t* const claim_suffix;

// The claim file of a working directory.
std::wstring claim_path(const std::wstring& directory);

// A working directory whose run ended without removing it, with its claim
// open for deletion (meanwhile nobody else can take the claim) and the
// directory itself held, as it was checked.
struct abandoned_directory {
    std::wstring path;
    Handle claim;
    Handle directory;
    // Closes the claim and deletes it when the directory is gone.
    void finish();
};

// The directories in the work base that carry an unheld claim: braced GUID
// names only, real directories reached without a link, owned by owner (the
// owner this run's own directories get). A claim whose directory is gone is
// deleted on the way.
std::vector<abandoned_directory> abandoned_work_directories(const std::wstring& owner);

// Whether directory is a working directory of this program that a run
// holds now: a braced GUID name right in the work base, reached without a
// link, owned as this program's own directories are, its claim present and
// held (by this run or by the run that made it). Checked through handles
// opened relative to the base.
bool is_held_work_directory(const std::wstring& directory);

// Whether path lies inside a held working directory (is_held_work_directory
// of the top folder below the work base); "." and ".." resolved first.
bool inside_held_work_directory(const std::wstring& path);

// Whether the object behind handle (opened with READ_CONTROL) has an owner
// that owner_is_administrative accepts (Administrators, SYSTEM, the owner
// of the system's folder).
bool owned_by_administrators(HANDLE handle);

// Whether folder is a directory reached without a link that is owned by
// the administrators (owned_by_administrators): no unelevated program can
// write it, as far as its owner decides.
bool is_administrators_folder(const std::wstring& folder);

// Whether the program may take orders from its own directory (a marker or
// plug-ins found there, extract-here, self-removal): always when the run is
// not elevated, as there is no boundary to defend; elevated, only when the
// directory is a held working directory. Found once.
bool own_directory_is_protected();

// True when a file below directory is open elsewhere (a program still
// running from it, say).
bool has_files_in_use(const std::wstring& directory);

}  // namespace torv
