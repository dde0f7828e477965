// torv-pack: the argument parser and the output every command shares.

#include "cli.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "archive/zip_reader.h"
#include "brand.h"
#include "checks.h"
#include "files.h"
#include "folder_zip.h"
#include "package/seal_format.h"
#include "package/storage_writer.h"
#include "pugixml.hpp"
#include "signatures.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace torv_pack {

// Turns a command line into options and positionals, reports results as text or JSON, and opens a
// packed file down to its parsed storage directory. Two globals steer the reporting: usage_of_run
// must be filled before a usage error can name the right help, and json_run, while set, diverts
// failures and findings into one report. Functions that can fail on input return false with a
// message in error and print nothing themselves, so the caller chooses how to report it.
usage_context usage_of_run;
// Not owned here: whoever sets it must keep the report alive until the pointer is cleared or the
// run ends.
report* json_run = nullptr;

int usage_error(const std::string& message) {
    std::fprintf(stderr, "torv-pack: error: %s\nsee torv-pack %s\n", message.c_str(),
                 usage_of_run.command.empty() ? "--help" : ("help " + usage_of_run.command).c_str());
    // At most one JSON line comes out: while json_run is set the message joins that report, which
    // is printed at the end of the run, and only without it is a complete line printed here.
    if (json_run != nullptr)
        json_run->error("usage", message);
    else if (usage_of_run.json)
        std::printf("{\"ok\":false,\"errors\":[{\"where\":\"usage\",\"message\":%s}],\"warnings\":[]}\n",
                    json_string(message).c_str());
    return 2;
}

// Filters the whole usage text line by line into synopsis, paragraphs and tail, so its layout
// matters: headings start in the first column, synopsis lines with two spaces, their continuations
// with at least four.
std::string command_help(const std::string& command) {
    static const char* const commands[] = {"pack", "attach", "seal", "brand", "verify", "list", "extract"};
    if (std::find(std::begin(commands), std::end(commands), command) == std::end(commands)) return {};
    const bool branded = command == "pack" || command == "seal" || command == "brand";
    // The parts of the whole usage text: the command's usage lines, its
    // paragraphs (pack's --seal too), BRANDING where it takes it, the options.
    std::string help = "usage:\n", text = usage, paragraphs, tail;
    bool in_synopsis = false, in_paragraph = false, in_tail = false;
    for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
        end = text.find('\n', at);
        // The last line may lack a newline. Without this, end + 1 would wrap to 0 and the loop
        // would start over.
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at) + "\n";
        const bool starts = !line.empty() && line[0] != ' ' && line[0] != '\n';
        if (starts) {
            const std::string word = line.substr(0, line.find(' '));
            // Only an unindented, non-blank line changes the paragraph. Indented and blank lines
            // keep the state of the heading above them.
            in_paragraph = word == command || (command == "pack" && word == "--seal");
            // Once on, the tail stays on to the end of the text. A branded command thus gets
            // everything from BRANDING on, the others from the options on.
            in_tail = in_tail || word == "options:" || (branded && word == "BRANDING");
        }
        // The trailing space makes the command match as a whole word.
        const std::string synopsis = "  torv-pack " + command + " ";
        // A continuation counts only directly below a line already taken, so the wrapped lines of
        // another command's synopsis stay out.
        const bool continued = in_synopsis && line.compare(0, 4, "    ") == 0;
        in_synopsis = line.compare(0, synopsis.size(), synopsis) == 0 || continued;
        if (in_synopsis)
            help += line;
        else if (in_paragraph && line != "\n")
            paragraphs += line;
        else if (in_tail)
            tail += line;
    }
    return help + "\n" + paragraphs + "\n" + tail;
}

// Unlike usage_error, writes nothing to standard error while json_run is set.
int fail(const std::string& message) {
    if (json_run != nullptr)
        json_run->error("", message);
    else
        std::fprintf(stderr, "torv-pack: error: %s\n", message.c_str());
    return 1;
}

void print_findings(const report& r, const settings& s) {
    // Findings keep their own severity here and ignore --quiet; json_findings applies strict when
    // the report is printed. r must not be *json_run itself, as appending would invalidate the
    // loop over it.
    if (json_run != nullptr) {
        for (const finding& f : r.items()) {
            if (f.error)
                json_run->error(f.where, f.text);
            else
                json_run->warning(f.where, f.text);
        }
        return;
    }
    for (const finding& f : r.items()) {
        // Strict promotes a warning before quiet is looked at, so with both set warnings are still
        // printed, as errors.
        bool as_error = f.error || s.strict;
        if (!as_error && s.quiet) continue;
        std::fprintf(stderr, "torv-pack: %s: %s: %s\n", as_error ? "error" : "warning", f.where.c_str(),
                     f.text.c_str());
    }
}

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        // Unsigned, because a byte from 0x80 up could be negative as a char and would then count
        // as a control character. Such bytes pass through unchanged, so the JSON is valid only if
        // the text is UTF-8.
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", u);
            out += buffer;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string json_findings(const report& r, bool errors, const settings& s) {
    std::string out = "[";
    for (const finding& f : r.items()) {
        // Each finding lands in exactly one of the two lists. Under strict the error list takes
        // them all and the warning list is "[]".
        if ((f.error || s.strict) != errors) continue;
        // Longer than the opening bracket means that an item is already there.
        if (out.size() > 1) out += ",";
        out += "{\"where\":" + json_string(f.where) + ",\"message\":" + json_string(f.text) + "}";
    }
    return out + "]";
}

// The result of verify --json and pack --json, one line.
void print_json_result(const std::string& path, const report& findings, bool sealed, bool seal_matches,
                       const settings& s) {
    std::printf("{\"file\":%s,\"ok\":%s,\"sealed\":%s,\"seal_matches\":%s,\"errors\":%s,\"warnings\":%s}\n",
                json_string(path).c_str(), findings.failed(s.strict) ? "false" : "true",
                sealed ? "true" : "false", seal_matches ? "true" : "false",
                json_findings(findings, true, s).c_str(), json_findings(findings, false, s).c_str());
}

// Options keep their order and repeats, so the caller decides which one wins. On false, out may
// hold the arguments read before the bad one.
bool parse(const args_t& args, const std::vector<std::string>& valued, const std::vector<std::string>& flags,
           parsed& out, std::string& error) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // "-1" is a (wrong) index, not an option.
        if (arg.size() < 2 || arg[0] != '-' || (arg[1] >= '0' && arg[1] <= '9')) {
            out.positional.push_back(arg);
            continue;
        }
        // Everything after "--" is positional, even if it starts with a dash.
        if (arg == "--") {
            out.positional.insert(out.positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                  args.end());
            break;
        }
        std::string name = arg, value;
        // Splits at the first '=', so "--name=a=b" gives the value "a=b".
        std::size_t equals = arg.find('=');
        bool inline_value = equals != std::string::npos;
        if (inline_value) {
            name = arg.substr(0, equals);
            value = arg.substr(equals + 1);
        }
        if (std::find(flags.begin(), flags.end(), name) != flags.end()) {
            if (inline_value) {
                error = name + " takes no value";
                return false;
            }
            out.options.push_back({name, std::string()});
        } else if (std::find(valued.begin(), valued.end(), name) != valued.end()) {
            if (!inline_value) {
                if (i + 1 >= args.size()) {
                    error = name + " needs a value";
                    return false;
                }
                // Takes the next argument whatever it looks like, even one starting with a dash,
                // and moves i past it.
                value = args[++i];
            }
            // Catches both "--name=" and an empty following argument.
            if (value.empty()) {
                error = name + " needs a non-empty value";
                return false;
            }
            out.options.push_back({name, value});
        } else {
            error = "unknown argument: " + arg;
            return false;
        }
    }
    return true;
}

void apply_common(const parsed& p, settings& s) {
    for (const auto& o : p.options) {
        if (o.first == "--strict") s.strict = true;
        if (o.first == "--quiet") s.quiet = true;
        if (o.first == "--verbose") s.verbose = true;
        if (o.first == "--json") s.json = true;
    }
}

// Accepts both separators on every platform and ignores trailing ones: "out/pkg/" gives "pkg". A
// lone "/" gives an empty string.
std::string base_name(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && (trimmed.back() == '/' || trimmed.back() == '\\')) trimmed.pop_back();
    std::size_t slash = trimmed.find_last_of("/\\");
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// On false, p may be partly filled and must not be used.
bool open_package(const std::string& path, opened_package& p, std::string& error) {
    try {
        p.file = std::make_shared<input_file>(path);
    } catch (const torv::byte_error&) {
        error = "cannot read " + path;
        return false;
    }
    try {
        // Without storage, the cause is narrowed down in order: a certificate table reaching past
        // the end of the file, then a table without storage, then no table found.
        if (!torv::storage::find_storage(*p.file, p.where)) {
            torv::storage::certificate_table table;
            if (torv::storage::named_certificate_table(*p.file, table) &&
                std::uint64_t{table.offset} + table.size > p.file->size())
                error = path + ": cut short: " + std::to_string(p.file->size()) + " of " +
                        std::to_string(std::uint64_t{table.offset} + table.size) +
                        " bytes (a download that did not end?)";
            else if (torv::storage::find_certificate_table(*p.file, table))
                error = path +
                        ": a stub without a package: no storage, only a signature (was the file signed "
                        "after packing? Sign the stub, then pack)";
            else
                error = path + ": the file has no storage (it is not a signed PE32 image for i386)";
            return false;
        }
        p.payload = torv::storage::payload_source(p.file, p.where);
        std::uint8_t head[torv::storage::directory_header_size] = {};
        std::uint32_t count = 0;
        // The header is read only once the payload is known to hold it.
        if (p.payload->size() < sizeof head) {
            error = path + ": the storage directory is not valid";
            return false;
        }
        p.payload->read(0, head, sizeof head);
        // The count comes from the file, so it is checked against the payload size before it sets
        // the size of the buffer below.
        if (!torv::storage::read_directory_header(head, sizeof head, count) ||
            !torv::storage::directory_fits(count, p.payload->size())) {
            error = path + ": the storage directory is not valid";
            return false;
        }
        std::vector<std::uint8_t> directory(static_cast<std::size_t>(torv::storage::directory_size(count)));
        p.payload->read(0, directory.data(), directory.size());
        if (!torv::storage::parse_directory(directory.data(), directory.size(), p.payload->size(),
                                            p.entries)) {
            error = path + ": the storage directory is not valid";
            return false;
        }
    } catch (const torv::byte_error& failure) {
        error = path + ": " + failure.description();
        return false;
    }
    return true;
}

unsigned digest_workers() {
    // The standard lets this return 0 when the number is unknown; at least one worker is needed.
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

// Only builds the path and creates nothing. The error_code overload does not throw when there is
// no usable temporary directory; the current directory then takes its place.
fs::path scratch_place() {
    std::error_code ec;
    fs::path dir = fs::temp_directory_path(ec);
    return (ec ? fs::path(".") : dir) / "torv-pack";
}

}  // namespace torv_pack
