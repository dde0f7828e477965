#pragma once

// What the entry writer (zip_disk.cpp), its finisher (file_finisher.h) and
// the extraction pool (extraction_pool.cpp) share.

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "archive/zip_reader.h"
#include "text/utf8_text.h"

namespace torv {

class progress;
class progress_meter;

namespace zip {

class file_finisher;
struct meter_share;

// Why a write stopped: a full disk may let WriteFile succeed with fewer
// bytes and leave the last error as it was, so a short write that reported
// success is a full disk.
DWORD write_failure(BOOL succeeded);
// Where an entry goes under target; refuses a path that would leave it.
std::wstring entry_path(const entry& e, const std::wstring& target);
// Makes the directories above a file entry's path (known: the directory
// that the last call made or found, or null).
void prepare_file_path(const std::wstring& path, std::wstring* known);
// The stored modification time and attributes of an entry.
FILE_BASIC_INFO basic_info_of(const entry& e);
// Creates the file of entry e at path, replacing one that is there (an
// existing read-only one too), and notes it as created; throws error naming
// the entry when it cannot. A sharing violation with a file that finisher
// still holds is waited out.
HANDLE open_entry_file(const entry& e, const std::wstring& path, file_finisher* finisher);
// Writes a file entry into a new file at path (zip_disk.cpp says how); the
// bytes written here are told to meter, when given.
void write_entry_file(const archive& zip, std::uint32_t index, const std::wstring& path,
                      std::vector<std::uint8_t>* inflated, file_finisher* finisher,
                      std::vector<std::uint8_t>* scratch, progress_meter* meter);
// The meter of an archive's bar: share's, when the bar spans the run's
// archives, else own, started for this archive (declared: the bytes it
// unpacks to); null without a window. After the last file the caller
// finishes own when it was chosen.
progress_meter* choose_meter(progress_meter& own, const meter_share* share, progress* progress_window,
                             std::uint64_t declared);
// The meter that the writers tell their bytes: none in a silent run (a
// stopped window), which has no bar to move.
progress_meter* counting(progress_meter* meter, progress* progress_window);
// What extract_to_directory does; a written file is closed by finisher,
// when given.
void extract_entry(const archive& zip, std::uint32_t index, const std::wstring& target,
                   file_finisher* finisher, std::wstring* known_directory, std::vector<std::uint8_t>* scratch,
                   progress_meter* meter);

// Waits for flag without a kernel object: signaling one per file through
// the system costs more than the work it would save.
template <typename Ready>
void spin_until(Ready ready) {
    for (unsigned spins = 0; !ready(); ++spins) {
        if (spins < 64)
            SwitchToThread();
        else
            Sleep(1);
    }
}

}  // namespace zip
}  // namespace torv
