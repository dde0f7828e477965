#pragma once

// What every torv-pack command shares: the argument parser, the way
// findings and failures are printed (as text or JSON), and the reading of a
// packed file's storage.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "checks.h"
#include "files.h"
#include "package/storage_format.h"

namespace torv_pack {

namespace fs = std::filesystem;
using args_t = std::vector<std::string>;

// The usage text (main.cpp).
extern const char usage[];

// The command being run (empty before one is known) and whether its
// arguments hold --json: a usage error names that command's help and, under
// --json, is a JSON line on standard output too.
struct usage_context {
    std::string command;
    bool json = false;
};
extern usage_context usage_of_run;

// A usage error: the message and where the help is on standard error (and a
// JSON line under --json); 2.
int usage_error(const std::string& message);

// One command's help: its usage lines, what it does and the options; empty
// for a command that does not exist.
std::string command_help(const std::string& command);
// A failure: one "torv-pack: error:" line (or a JSON error while json_run
// is set); 1.
int fail(const std::string& message);
// pack --json: the run's findings and failures, printed as one JSON line
// when the run ends (set while such a run goes on).
extern report* json_run;

struct settings {
    bool strict = false, quiet = false, verbose = false, json = false;
};

// The findings of r on standard error (warnings left out under --quiet).
void print_findings(const report& r, const settings& s);
std::string json_string(const std::string& text);
std::string json_findings(const report& r, bool errors, const settings& s);
// The result of verify --json and pack --json, one line.
void print_json_result(const std::string& path, const report& findings, bool sealed, bool seal_matches,
                       const settings& s);

// One command's arguments: options (with a value after a space or '=')
// and the rest in order.
struct parsed {
    std::vector<std::pair<std::string, std::string>> options;
    args_t positional;
};

bool parse(const args_t& args, const std::vector<std::string>& valued, const std::vector<std::string>& flags,
           parsed& out, std::string& error);
// --strict, --quiet, --verbose and --json into s.
void apply_common(const parsed& p, settings& s);
std::string base_name(const std::string& path);

// The storage of a packed file, read in pieces.
struct opened_package {
    std::shared_ptr<input_file> file;
    torv::storage::location where;
    std::shared_ptr<torv::byte_source> payload;
    std::vector<torv::storage::entry> entries;

    std::uint64_t entry_size(std::size_t i) const {
        return entries[i].size == 0 ? payload->size() - entries[i].offset : entries[i].size;
    }
    std::shared_ptr<torv::byte_source> entry_source(std::size_t i) const {
        return std::make_shared<torv::range_source>(payload, entries[i].offset, entry_size(i));
    }
};

bool open_package(const std::string& path, opened_package& p, std::string& error);

// Threads for digests.
unsigned digest_workers();
// Where scratch files of a run are made.
fs::path scratch_place();

}  // namespace torv_pack
