#pragma once

#include <cstdint>

namespace torv {

// Process exit codes of the main sequence (besides a child's or a plug-in's).
enum exit_code : std::uint32_t {
    exit_ok = 0,
    exit_no_archive = 1,      // also: the plug-in directory cannot be built
    exit_extract_failed = 2,  // the configuration archive, or a nested archive

    exit_launch_failed = 3,
    exit_missing_plugin = 4,
    // The file carries a package that cannot be read: cut short, or its
    // storage or meta.xml damaged.
    exit_damaged_package = 5,
    // The program is sealed and its storage is not the one it was sealed for.
    exit_seal_broken = 6,
};

// Decides the run mode, runs it and returns the process exit code.
std::uint32_t run_main_sequence();

}  // namespace torv
