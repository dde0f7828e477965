// torv-pack pack, seal and attach: checks the inputs as the stub will read them and writes
// the storage into the stub, sealed or signed as asked.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "archive/zip_reader.h"
#include "brand.h"
#include "checks.h"
#include "cli.h"
#include "content_link.h"
#include "files.h"
#include "folder_zip.h"
#include "online_checks.h"
#include "own_stub.h"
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
namespace {

// Adds <extract>name</extract> when meta.xml names no such archive.
void add_extract_line(std::vector<std::uint8_t>& meta, const std::string& name) {
    pugi::xml_document doc;
    if (!doc.load_buffer(meta.data(), meta.size(), pugi::parse_default, pugi::encoding_utf8)) return;
    for (const pugi::xpath_node& e : doc.select_nodes("/meta/extract"))
        if (name == e.node().text().get()) return;
    add_meta_line(meta, "<extract>" + name + "</extract>");
}

// The payload's pieces read as one, for its digest.
class concatenation final : public torv::byte_source {
public:
    explicit concatenation(std::vector<torv::byte_source*> parts) : parts(std::move(parts)) {
        for (torv::byte_source* part : this->parts) length += part->size();
    }
    std::uint64_t size() const override { return length; }
    void read(std::uint64_t offset, void* buffer, std::size_t n) override {
        auto* out = static_cast<std::uint8_t*>(buffer);
        if (offset > length || n > length - offset) throw torv::byte_error("read beyond the payload");
        for (torv::byte_source* part : parts) {
            const std::uint64_t part_size = part->size();
            if (offset >= part_size) {
                offset -= part_size;
                continue;
            }
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, part_size - offset));
            part->read(offset, out, take);
            out += take;
            n -= take;
            offset = 0;
            if (n == 0) return;
        }
    }

private:
    std::vector<torv::byte_source*> parts;
    std::uint64_t length = 0;
};

// The leaf certificate of the signature of a signed stub or package.
bool stub_signer(const std::vector<std::uint8_t>& image, torv::sha256_digest& signer) {
    torv::storage::certificate_table table;
    return torv::storage::find_certificate_table(image.data(), image.size(), table) &&
           table_signer(image.data() + table.offset, table.size, signer);
}

// Where the stub's seal block lies; false for a stub without one.
bool seal_block_of(const std::vector<std::uint8_t>& stub, std::uint64_t& offset) {
    torv::memory_source image(stub.data(), stub.size());
    try {
        return torv::seal::find_block(image, offset);
    } catch (const torv::byte_error&) {
        return false;
    }
}

// The command run by the system's shell; its exit status.
int run_shell(const std::string& command) {
#ifdef _WIN32
    std::u16string wide = torv::storage::utf16_from_utf8(command);
    // cmd /c strips the outer quotes of the whole line: one more pair keeps
    // the quoted paths inside intact.
    return _wsystem(reinterpret_cast<const wchar_t*>((u"\"" + wide + u"\"").c_str()));
#else
    int status = std::system(command.c_str());
    return status == -1 ? -1 : WEXITSTATUS(status);
#endif
}

// The maker's signing command with {in} and {out} replaced by the quoted
// paths; its exit status. Its output goes where the builder's messages go
// (standard error, which keeps standard output for --json); under quiet it
// is kept aside and shown only when the command fails.
int run_sign_command(std::string command, const std::string& in, const std::string& out, bool quiet) {
    for (const auto& [token, path] : {std::pair<std::string, std::string>{"{in}", in}, {"{out}", out}}) {
        for (std::size_t at; (at = command.find(token)) != std::string::npos;)
            command.replace(at, token.size(), "\"" + path + "\"");
    }
    std::fflush(stdout);
    std::fflush(stderr);
    std::unique_ptr<scratch_file> kept;
    std::FILE* aside = nullptr;
    if (quiet) {
        kept.reset(new scratch_file(out));
#ifdef _WIN32
        aside = _wfopen(native_path(kept->path()).c_str(), L"wb");
#else
        aside = std::fopen(kept->path().c_str(), "wb");
#endif
    }
#ifdef _WIN32
    auto dup = _dup;
    auto dup2 = _dup2;
    auto close = _close;
    auto fileno = _fileno;
#endif
    const int saved_out = dup(1), saved_err = dup(2);
    dup2(aside != nullptr ? fileno(aside) : 2, 1);
    if (aside != nullptr) dup2(fileno(aside), 2);
    const int status = run_shell(command);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    if (aside != nullptr) {
        std::fclose(aside);
        std::vector<std::uint8_t> said;
        if (status != 0 && read_whole(kept->path(), said)) std::fwrite(said.data(), 1, said.size(), stderr);
    }
    return status;
}

}  // namespace

// pack, attach (the same) and seal (the same inputs, the stub sealed for
// them instead of packed).
int pack(const args_t& args, const std::string& command) {
    parsed p;
    std::string error;
    const bool sealing_only = command == "seal";
    std::vector<std::string> valued = {"--stub",   "--meta",   "--content", "--nest",           "-o",
                                       "--output", "--method", "--level",   "--content-archive"};
    std::vector<std::string> flags = {"--strict", "--quiet",      "--verbose",
                                      "--json",   "--allow-http", "--solid"};
    if (command != "attach") valued.insert(valued.end(), brand_options().begin(), brand_options().end());
    if (command == "pack") {
        valued.push_back("--sign-command");
        flags.push_back("--seal");
    }
    if (!parse(args, valued, flags, p, error)) return usage_error(error);
    if (!p.positional.empty()) return usage_error("unknown argument for " + command + ": " + p.positional[0]);
    bool seal_and_sign = false;
    std::string sign_command;
    for (const auto& o : p.options) {
        if (o.first == "--seal") seal_and_sign = true;
        if (o.first == "--sign-command") sign_command = o.second;
    }
    if (seal_and_sign != !sign_command.empty())
        return usage_error("--seal and --sign-command go together (or: seal, sign, attach)");
    // The command is run only when it can sign the file torv-pack sealed into
    // the file it reads back.
    for (const char* token : {"{in}", "{out}"})
        if (seal_and_sign && sign_command.find(token) == std::string::npos)
            return usage_error("--sign-command has no " + std::string(token) +
                               ": it must read {in} (the sealed stub) and write {out} (the signed one)");
    torv::brand::settings branding;
    bool branded = false;
    if (!brand_settings(p.options, branding, branded, error)) return fail(error);
    if (branded && !sealing_only && !seal_and_sign)
        return usage_error(
            "branding needs the unsigned stub: give it to seal or pack --seal, or brand, then sign");
    settings s;
    apply_common(p, s);
    std::string stub_path, meta_path, content_path, out_path, pinned_archive;
    bool allow_http = false;
    std::vector<std::pair<std::string, std::string>> nests;  // archive name, folder
    for (const auto& o : p.options) {
        std::string* target = o.first == "--stub"                        ? &stub_path
                              : o.first == "--meta"                      ? &meta_path
                              : o.first == "--content"                   ? &content_path
                              : o.first == "-o" || o.first == "--output" ? &out_path
                              : o.first == "--content-archive"           ? &pinned_archive
                                                                         : nullptr;
        if (o.first == "--allow-http") allow_http = true;
        if (o.first == "--nest") {
            std::size_t equals = o.second.find('=');
            if (equals == std::string::npos || equals == 0 || equals + 1 == o.second.size())
                return usage_error("--nest needs NAME.zip=FOLDER, not " + o.second);
            nests.push_back({o.second.substr(0, equals), o.second.substr(equals + 1)});
            continue;
        }
        if (target == nullptr) continue;
        if (!target->empty()) return usage_error(o.first + " given twice");
        *target = o.second;
    }
    if (meta_path.empty() || out_path.empty() || (command == "attach" && stub_path.empty()))
        return usage_error(command == "attach" ? "attach needs --stub, --meta and -o"
                                               : command + " needs --meta and -o");
    if (!default_stub(stub_path, s.verbose, error)) return usage_error(error);
    zip_options packing;
    bool level_given = false, method_given = false, solid = false;
    for (const auto& o : p.options) {
        if (o.first == "--solid") solid = true;
        if (o.first == "--method") method_given = true;
    }
    if (solid) packing.method = zip_method::zstd;
    for (const char* once : {"--method", "--level"})
        if (std::count_if(p.options.begin(), p.options.end(),
                          [&](const auto& o) { return o.first == once; }) > 1)
            return usage_error(std::string(once) + " given twice");
    for (const auto& o : p.options) {
        if (o.first == "--method" && !parse_method(o.second, packing.method))
            return usage_error("--method is store, deflate or zstd, not " + o.second);
        if (o.first == "--level") {
            char* end = nullptr;
            long level = std::strtol(o.second.c_str(), &end, 10);
            if (o.second.empty() || *end != '\0' || level < -999 || level > 999)
                return usage_error("--level needs a number, not " + o.second);
            packing.level = static_cast<int>(level);
            level_given = true;
        }
    }
    if (solid && method_given && packing.method != zip_method::zstd)
        return usage_error("--solid compresses with zstd: give --method zstd or no --method");
    if (solid && nests.empty())
        return usage_error("--solid needs a --nest folder: its nested archive is what is solid");
    if (level_given) {
        std::string problem = level_problem(packing.method, packing.level);
        if (!problem.empty()) return usage_error(problem);
    }
    if (packing.method == zip_method::zstd && !zstd_available())
        return fail(
            "--method zstd: this build of torv-pack has no zstd compressor; pack with the native "
            "torv-pack");
    std::error_code missing;
    if (!content_path.empty() && !fs::exists(native_path(content_path), missing))
        return fail("cannot read " + content_path);
    if (!output_folder_exists(out_path, error)) return fail(error);
    bool content_folder = !content_path.empty() && is_folder(content_path);
    if (!nests.empty() && !content_path.empty() && !content_folder)
        return usage_error(
            "--nest needs a content folder (or no --content): a content ZIP is packed as it is");

    // pack --json: one result line on standard output, however the run ends.
    report json_findings_of_run;
    bool output_sealed = sealing_only || seal_and_sign;
    struct json_line {
        const std::string& file;
        const bool& sealed;
        const settings& s;
        ~json_line() {
            if (json_run == nullptr) return;
            const report& r = *json_run;
            json_run = nullptr;
            // Sealed only when there is a package: a refused run made none.
            const bool made_sealed = sealed && !r.failed(s.strict);
            print_json_result(file, r, made_sealed, made_sealed, s);
        }
    } json_guard{out_path, output_sealed, s};
    if (s.json) json_run = &json_findings_of_run;

    // Before anything is opened for writing: the output must not be one of
    // the inputs, under any spelling or through a link.
    const std::pair<const char*, std::string> inputs[] = {
        {"--stub", stub_path}, {"--meta", meta_path}, {"--content", content_path}};
    for (const auto& input : inputs)
        if (!input.second.empty() && same_file(out_path, input.second))
            return fail("-o " + out_path + " is the same file as " + input.first + " " + input.second +
                        ": the package would replace its own input");
    // Nor inside a folder that is packed: it would replace a packed file,
    // or be taken in by the next run.
    std::vector<std::pair<std::string, std::string>> folders;  // option, folder
    if (content_folder) folders.push_back({"--content " + content_path, content_path});
    for (const auto& nest : nests)
        folders.push_back({"--nest " + nest.first + "=" + nest.second, nest.second});
    for (const auto& folder : folders)
        if (inside_folder(out_path, folder.second))
            return fail("-o " + out_path + " lies inside the folder of " + folder.first +
                        ": the package would be written among the files it packs; write it outside the "
                        "input folders");

    std::vector<std::uint8_t> stub;
    if (!read_whole(stub_path, stub)) return fail("cannot read the stub " + stub_path);
    if (branded && !brand_stub(stub, stub_path, branding, error)) return fail(error);
    std::vector<std::uint8_t> meta;
    if (!read_whole(meta_path, meta)) return fail("cannot read the meta description " + meta_path);
    // The reader takes an entry of size 0 as reaching to the end of the
    // payload, so an empty entry would swallow the ones after it.
    if (meta.empty()) return fail("the meta description " + meta_path + " is empty");

    // A content folder and nested folders become ZIP archives in scratch
    // files beside the output.
    std::vector<std::unique_ptr<scratch_file>> scratches;
    std::string content_file = content_path, content_name = base_name(content_path);
    try {
        if (content_folder || !nests.empty()) {
            // Every folder is listed before the first scratch file is made,
            // so that none of them can take in a scratch file of this run.
            std::vector<zip_item> items;
            if (content_folder) items = folder_items(content_path);
            std::vector<std::vector<zip_item>> nested_items;
            for (const auto& nest : nests) {
                if (!is_folder(nest.second))
                    return fail("--nest " + nest.first + ": " + nest.second + " is not a folder");
                for (const zip_item& item : items)
                    if (torv::zip::compare_names(item.name, nest.first) == 0)
                        return fail("--nest " + nest.first + ": the content folder already holds " +
                                    item.name);
                nested_items.push_back(folder_items(nest.second));
            }
            // Checked on the listing, before anything is compressed.
            std::vector<const std::vector<zip_item>*> lists = {&items};
            for (const auto& list : nested_items) lists.push_back(&list);
            std::uint64_t total = 0;
            for (const std::vector<zip_item>* list : lists) {
                for (const zip_item& item : *list)
                    if (!item.file.empty() && same_file(out_path, item.file))
                        return fail("-o " + out_path + " is the same file as " + item.file +
                                    ", which is packed: the package would replace its own input");
                total += listed_size(*list);
            }
            if (total >= 0xFFFFFFFFull)
                return fail("the folders hold " + std::to_string(total) +
                            " bytes: the content passes the 4 GB of a package (the stub reads 32-bit "
                            "sizes); ship less, or let the package download the rest");
            for (std::size_t i = 0; i < nests.size(); ++i) {
                scratches.emplace_back(new scratch_file(out_path));
                // Solid: the files stored, the whole archive one zstd entry of the content.
                std::string directory = write_zip(nested_items[i], scratches.back()->path(),
                                                  solid ? zip_options{zip_method::store} : packing);
                items.push_back({nests[i].first, scratches.back()->path(), solid, solid ? directory : ""});
                add_extract_line(meta, nests[i].first);
            }
            scratches.emplace_back(new scratch_file(out_path));
            write_zip(items, scratches.back()->path(), packing);
            content_file = scratches.back()->path();
            // Named alike whatever the folder is called: the same files give the same package.
            content_name = "content.zip";
        }
    } catch (const torv::byte_error& failure) {
        return fail(failure.description());
    }

    std::shared_ptr<input_file> content;
    if (!content_file.empty()) {
        try {
            content = std::make_shared<input_file>(content_file);
        } catch (const torv::byte_error&) {
            return fail("cannot read the content archive " + content_path);
        }
        if (content->size() == 0) return fail("the content archive " + content_path + " is empty");
        if (content->size() >= 0xFFFFFFFFull)
            return fail("the content archive " + content_path + " passes the 4 GB of a package");
    }

    report findings;
    if (!pinned_archive.empty()) pin_content_archive(meta, meta_path, pinned_archive, findings);
    check_content_link(meta, meta_path, allow_http, findings);
    check_online(meta, meta_path, allow_http, findings);
    // The content made of --nest folders alone has no file of the maker's to name.
    package_facts facts = check_package(
        meta, meta_path, content, content_path.empty() ? "the content" : content_path, out_path, findings);
    check_title(facts, stub, meta_path, findings);
    if (findings.failed(s.strict)) {
        print_findings(findings, s);
        return 1;
    }

    std::vector<std::u16string> names = {u"meta.xml"};
    std::vector<std::uint64_t> sizes = {meta.size()};
    if (content) {
        names.push_back(torv::storage::utf16_from_utf8(content_name));
        sizes.push_back(content->size());
    }
    std::vector<std::uint8_t> directory = torv::storage::compose_directory(names, sizes, error);
    if (directory.empty()) return fail(error);
    torv::memory_source directory_bytes(directory.data(), directory.size());
    torv::memory_source meta_bytes(meta.data(), meta.size());
    std::vector<torv::byte_source*> payload = {&directory_bytes, &meta_bytes};
    if (content) payload.push_back(content.get());
    // The seal: a sealed stub takes only the storage it was sealed for; seal
    // and --seal write this digest into an unsigned one.
    std::uint64_t block = 0;
    const bool has_block = seal_block_of(stub, block);
    const bool stub_sealed = has_block && torv::seal::is_sealed(stub.data() + block);
    // Digested only where a seal is written or checked: a whole read of
    // the content, which a plain pack does not need.
    torv::sha256_digest digest{};
    if (sealing_only || seal_and_sign || stub_sealed) {
        try {
            concatenation whole(payload);
            digest = torv::seal::payload_digest(whole, digest_workers());
        } catch (const torv::byte_error& failure) {
            return fail(failure.description());
        }
    }
    if (sealing_only || seal_and_sign) {
        torv::storage::certificate_table table;
        torv::memory_source image(stub.data(), stub.size());
        if (!has_block) return fail(stub_path + ": the stub has no seal block (a stub of an older build?)");
        if (torv::storage::find_certificate_table(image, table))
            return fail(stub_path + ": the stub is signed: seal an unsigned stub, then sign it");
        std::copy(digest.begin(), digest.end(),
                  stub.begin() + static_cast<std::ptrdiff_t>(block + torv::seal::digest_offset));
        try {
            if (sealing_only) {
                output_file out(out_path);
                out.write(stub.data(), stub.size());
                out.commit();
                if (s.verbose)
                    std::fprintf(stderr, "torv-pack: sealed %s: %s\n", out_path.c_str(),
                                 torv::to_hex(digest).c_str());
                return 0;
            }
            // Seal, sign, attach: the sealed stub and the signed one are
            // scratch files beside the output.
            scratch_file sealed(out_path), signed_stub(out_path);
            {
                output_file out(sealed.path());
                out.write(stub.data(), stub.size());
                out.commit();
            }
            fs::remove(native_path(signed_stub.path()));
            int status = run_sign_command(sign_command, sealed.path(), signed_stub.path(), s.quiet);
            if (status != 0)
                return fail("the signing command failed (exit status " + std::to_string(status) + ")");
            std::vector<std::uint8_t> signed_bytes;
            if (!read_whole(signed_stub.path(), signed_bytes))
                return fail("the signing command made no file {out}");
            torv::memory_source signed_image(signed_bytes.data(), signed_bytes.size());
            std::uint64_t signed_block = 0;
            if (!torv::storage::find_certificate_table(signed_image, table))
                return fail("the signing command left the stub unsigned");
            if (!seal_block_of(signed_bytes, signed_block) ||
                !std::equal(digest.begin(), digest.end(),
                            signed_bytes.begin() +
                                static_cast<std::ptrdiff_t>(signed_block + torv::seal::digest_offset)))
                return fail("the signing command changed the seal");
            stub.swap(signed_bytes);
            if (!seal_block_of(stub, block)) return fail("the signed stub has no seal block");
        } catch (const torv::byte_error& failure) {
            return fail(failure.description());
        } catch (const fs::filesystem_error& failure) {
            return fail(failure.what());
        }
    } else if (stub_sealed && torv::seal::digest_of(stub.data() + block) != digest) {
        return fail(stub_path + ": the stub is sealed for another storage (its seal " +
                    torv::to_hex(torv::seal::digest_of(stub.data() + block)) + ", this storage " +
                    torv::to_hex(digest) + "): pack exactly what it was sealed for, or seal again");
    }

    output_sealed = output_sealed || stub_sealed;
    // Against the certificate that signs the package: known once it is signed.
    if (stub_sealed || seal_and_sign) {
        torv::sha256_digest signer{};
        bool known = stub_signer(stub, signer);
        check_same_signer(facts, known, signer, stub_path, findings);
        if (findings.failed(s.strict)) {
            print_findings(findings, s);
            return 1;
        }
    }

    // <same-signer/> is the maker's word only in a sealed package.
    if (!stub_sealed && !sealing_only && !seal_and_sign) {
        pugi::xml_document doc;
        if (doc.load_buffer(meta.data(), meta.size()) && doc.select_node("/meta/same-signer"))
            findings.warning(meta_path,
                             "<same-signer/> takes effect only in a sealed package (pack --seal, or "
                             "seal, sign, attach): this stub ignores it");
    }

    std::uint64_t written = 0;
    try {
        output_file out(out_path);
        if (!torv::storage::pack_to(stub, payload, out, error)) return fail(stub_path + ": " + error);
        out.close();
        {
            // Closed again before the rename: Windows renames no open file.
            input_file result(out.temporary());
            written = result.size();
            torv::storage::certificate_table table;
            if (torv::storage::find_certificate_table(result, table))
                check_table_size(table.size, facts, out_path, findings);
        }
        print_findings(findings, s);
        if (findings.failed(s.strict)) return 1;
        out.commit();
    } catch (const torv::byte_error& failure) {
        return fail(failure.description());
    }
    if (s.verbose)
        std::fprintf(
            stderr, "torv-pack: wrote %s: %llu bytes (meta.xml %zu bytes%s)\n", out_path.c_str(),
            static_cast<unsigned long long>(written), meta.size(),
            content ? (", " + content_name + " " + std::to_string(content->size()) + " bytes").c_str() : "");
    return 0;
}

}  // namespace torv_pack
