// torv-pack verify: the build-time checks on a finished package.

#include <cstdio>
#include <string>
#include <vector>

#include "brand.h"
#include "checks.h"
#include "cli.h"
#include "content_link.h"
#include "files.h"
#include "online_checks.h"
#include "package/seal_format.h"
#include "package/storage_writer.h"
#include "signatures.h"

namespace torv_pack {

// Returns 0 when the findings pass, 1 when they fail, and the value of usage_error when the
// arguments are wrong. Findings are collected instead of ending the run at the first one, so a
// single run can report several. The seal is examined first, through its own input_file, because
// the result decides later whether signers are compared.
int verify(const args_t& args) {
    parsed p;
    std::string error;
    if (!parse(args, {}, {"--json", "--strict", "--quiet", "--verbose", "--allow-http"}, p, error))
        return usage_error(error);
    if (p.positional.size() != 1) return usage_error("verify needs exactly one file");
    settings s;
    apply_common(p, s);
    bool allow_http = false;
    for (const auto& o : p.options) allow_http = allow_http || o.first == "--allow-http";
    const std::string& path = p.positional[0];
    report findings;
    std::string online;  // what the online mode will fetch and start
    opened_package package;
    // Sealed or not, and whether the seal holds the digest of the storage.
    bool sealed = false, seal_matches = false;
    try {
        auto image = std::make_shared<input_file>(path);
        std::uint64_t block_at = 0;
        if (torv::seal::find_block(*image, block_at)) {
            std::uint8_t block[torv::seal::block_size];
            image->read(block_at, block, sizeof block);
            sealed = torv::seal::is_sealed(block);
            if (sealed) {
                torv::storage::location where;
                // seal_matches stays false when no storage is found, so a sealed stub without one
                // gets the same error as a wrong digest.
                if (torv::storage::find_storage(*image, where)) {
                    auto payload = torv::storage::payload_source(image, where);
                    seal_matches = torv::seal::payload_digest(*payload, digest_workers()) ==
                                   torv::seal::digest_of(block);
                }
                if (!seal_matches)
                    findings.error(path,
                                   "sealed for another storage than the one it carries: the package exits 6 "
                                   "at once (pack exactly what the stub was sealed for)");
            }
        }
    } catch (const torv::byte_error&) {
        // Unreadable files are reported below.
    }
    if (!open_package(path, package, error)) {
        // Drops a leading path and separator, as the path is already passed on its own: for a.exe,
        // "a.exe: bad" is compared over 7 characters and becomes "bad".
        findings.error(path, error.compare(0, path.size() + 2, path + ": ") == 0
                                 ? error.substr(path.size() + 2)
                                 : error);
    } else {
        std::vector<std::uint8_t> meta;
        try {
            // Beyond the stub's limit for XML the rest is not needed to say so.
            std::uint64_t size = std::min<std::uint64_t>(package.entry_size(0), (8u << 20) + 1);
            // At most 8388609 bytes, one more than 8 MiB, so an entry over the limit still shows
            // as too long after the cut.
            meta.resize(static_cast<std::size_t>(size));
            package.payload->read(package.entries[0].offset, meta.data(), meta.size());
        } catch (const torv::byte_error& failure) {
            findings.error(path, failure.description());
        }
        std::string meta_where = path + ": " + torv::storage::utf8_from_utf16(package.entries[0].name);
        std::shared_ptr<torv::byte_source> content;
        std::string content_where;
        // The second entry is optional; without it content stays null and content_where empty, and
        // check_package is called with them like that.
        if (package.entries.size() > 1) {
            content = package.entry_source(1);
            content_where = path + ": " + torv::storage::utf8_from_utf16(package.entries[1].name);
        }
        package_facts facts =
            check_package(meta, meta_where, content, content_where, utf8_path(scratch_place()), findings);
        check_content_link(meta, meta_where, allow_http, findings);
        check_online(meta, meta_where, allow_http, findings);
        online = online_settings(meta);
        check_catalog_keys(facts, findings);
        check_table_size(package.where.table.size, facts, path, findings);
        // The package's own signer is looked up only when the seal matches the storage and the
        // facts ask for the same signer.
        if (sealed && seal_matches && facts.same_signer) {
            // The signature leads the table; the storage behind it is not needed.
            torv::sha256_digest signer{};
            // Reads 1 MiB at most: table_signer needs only the first certificate of the table to
            // be whole, however long the table is.
            std::vector<std::uint8_t> head(std::min<std::size_t>(package.where.table.size, 1u << 20));
            bool known = false;
            try {
                package.file->read(package.where.table.offset, head.data(), head.size());
                // A read that throws and a signature that cannot be read both leave known false,
                // which check_same_signer receives instead of the run stopping here.
                known = table_signer(head.data(), head.size(), signer);
            } catch (const torv::byte_error&) {
            }
            check_same_signer(facts, known, signer, path, findings);
        }
    }
    // Decided once, after the last check, so the printed ok and the exit status cannot disagree.
    bool failed = findings.failed(s.strict);
    if (s.json) {
        print_json_result(path, findings, sealed, seal_matches, s);
    } else {
        print_findings(findings, s);
        if (!s.quiet && sealed && seal_matches) std::printf("%s: sealed, the seal matches\n", path.c_str());
        if (!s.quiet && !online.empty()) std::printf("%s: %s", path.c_str(), online.c_str());
        if (!failed && !s.quiet) std::printf("%s: ok\n", path.c_str());
    }
    return failed ? 1 : 0;
}

}  // namespace torv_pack
