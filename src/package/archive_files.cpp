#include "package/archive_files.h"

#include <windows.h>

#include <cstring>
#include <limits>
#include <memory>

#include "archive/memory_archive.h"
#include "archive/solid_stream.h"
#include "archive/zip_disk.h"
#include "interfaces/progress.h"
#include "package/meta_data.h"
#include "trace/trace.h"

namespace torv {
namespace {

// A file of the content archive, as a buffer or as a source to unpack.
struct archive_file {
    allocator::counted_ptr<std::uint8_t> buffer;
    std::shared_ptr<byte_source> source;
    // False when the file is missing or cannot be read; an empty file is
    // readable, it just holds nothing.
    bool readable = false;
    // A solid archive, left to be decoded in one pass from source.
    solid_data solid;
};

// Inflates an entry into a temporary file in directory, deleted when the
// returned source (which owns the only handle) goes.
std::shared_ptr<byte_source> inflate_to_temporary_file(const zip::archive& archive, std::uint32_t index,
                                                       const std::wstring& directory) {
    wchar_t path[MAX_PATH];
    if (directory.empty() || GetTempFileNameW(directory.c_str(), L"trv", 0, path) == 0)
        throw zip::error("cannot make a temporary file in " + zip::to_utf8(directory.c_str()));
    Handle file(CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    if (!file.valid()) {
        DeleteFileW(path);
        throw zip::error("cannot make a temporary file in " + zip::to_utf8(directory.c_str()));
    }
    zip::file_sink out(file.get());
    archive.extract(index, out);
    return std::make_shared<zip::file_source>(std::move(file), path);
}

// read_archive_file's steps with their trace lines. A source is asked for
// by the nested-archive step: a stored file is then a range of the content
// archive, a deflated one is inflated into memory when it fits
// memory_budget and into a temporary file in the working directory above.
archive_file load_archive_file(meta_data& meta, const wchar_t* name, unsigned* size_out, bool as_source,
                               std::uint64_t memory_budget, bool solid_in_place = false) {
    write_trace(L"Reading file");
    write_trace(name != nullptr ? name : L"");
    std::shared_ptr<byte_source> stored;
    if (name != nullptr && meta.content_archive) stored = meta.content_archive->open();
    if (!stored) {
        write_trace(L"Zip file is not loaded - unavailable");
        return {};
    }
    write_trace(L"Zip buffer created");
    try {
        write_trace(L"Opening in-mem archive");
        zip::archive archive(*stored);
        write_trace(L"Looking for file:");
        write_trace(name);
        std::uint32_t index = 0;
        if (!archive.find(zip::to_utf8(name), index)) {
            write_trace(L"Failed to find file in archive: ");
            write_trace(name);
            return {};
        }
        write_trace(L"Extracting file.");
        const zip::entry& found = archive.at(index);
        if (found.is_directory() || found.uncompressed_size >= std::numeric_limits<unsigned>::max()) {
            write_trace(L"Failed to extract file");
            return {};
        }
        const unsigned length = static_cast<unsigned>(found.uncompressed_size);
        if (!as_source && length > whole_file_limit) {
            // Read whole and then converted: a declared size must not make
            // the program hold gigabytes before anything is checked.
            if (size_out != nullptr) *size_out = length;
            write_trace(L"File too large to read whole: ");
            write_trace(name);
            return {};
        }
        archive_file result;
        if (solid_in_place && length != 0 && found.method == zip::method_zstd &&
            zip::solid_archive::starts_solid(*stored, archive.data_start(index), found.compressed_size)) {
            // No copy either: the unpacking decodes it once, straight to the files.
            result.source = stored;
            result.solid = {true, archive.data_start(index), found.compressed_size};
        } else if (as_source && length != 0 && found.is_stored()) {
            // No copy: the unpacking reads the content archive itself, and
            // checks the CRC of every file inside.
            result.source = std::make_shared<range_source>(stored, archive.stored_data_offset(index), length);
        } else if (as_source && length > memory_budget) {
            result.source = inflate_to_temporary_file(archive, index, meta.working_directory());
        } else {
            result.buffer = allocator::make_array<std::uint8_t>(static_cast<std::size_t>(length) + 1);
            if (!result.buffer) {
                if (size_out != nullptr) *size_out = length;
                write_trace(L"Failed to read data");
                return {};
            }
            archive.extract_into(index, result.buffer.get());
            result.buffer.get()[length] = 0;
            if (as_source) result.source = allocator::make_object<meta_file>(result.buffer, length)->open();
        }
        if (size_out != nullptr) *size_out = length;
        if (length == 0) {
            write_trace(L"Zero file size");
            archive_file empty;
            empty.readable = true;
            return empty;
        }
        write_trace(L"Done");
        result.readable = true;
        return result;
    } catch (const zip::error& failure) {
        zip::trace_error(failure);
    } catch (...) {
        write_trace(L"CZipException handled");
    }
    return {};
}

// What the bar is to count for each nested archive, read before the first
// is unpacked, without a trace line and without inflating anything: the
// declared sizes of a stored archive's files, read in place; for a
// compressed one its own size (near what a solid archive of stored files
// unpacks to), which the unpacking revises once the archive is open.
struct foreseen_bytes {
    zip::archive* content;
    std::shared_ptr<byte_source> stored;
    std::vector<std::uint64_t> bytes;
};

bool foresee_nested_archive(xml::node_ptr node, void* context) {
    auto* foreseen = static_cast<foreseen_bytes*>(context);
    std::uint64_t bytes = 0;
    const wchar_t* name = node ? node->text() : nullptr;
    std::uint32_t index = 0;
    try {
        if (name != nullptr && foreseen->content->find(zip::to_utf8(name), index)) {
            const zip::entry& e = foreseen->content->at(index);
            // A directory declares nothing.
            if (e.is_stored() && !e.is_directory() && e.uncompressed_size != 0) {
                range_source data(foreseen->stored, foreseen->content->stored_data_offset(index),
                                  e.uncompressed_size);
                bytes = zip::declared_size(zip::archive(data));
            } else {
                bytes = e.uncompressed_size;
            }
        }
    } catch (...) {
        // The unpacking itself finds and reports what is wrong.
    }
    foreseen->bytes.push_back(bytes);
    return false;
}

}  // namespace

bool nested_archive_callback(xml::node_ptr node, void* context) {
    auto* nested = static_cast<nested_archive_context*>(context);
    if (!node || nested == nullptr || nested->meta == nullptr) return false;
    const wchar_t* name = node->text();
    const std::size_t position = nested->reached++;
    write_trace(L"Processing nested archive");
    write_trace(name != nullptr ? name : L"");
    unsigned size = 0;
    bool missing = false;
    solid_data solid;
    std::shared_ptr<byte_source> archive =
        nested->meta->open_archive_file(name, &size, nested->memory_budget, &missing, &solid);
    if (missing) {
        // Named by the package but not there, or not readable: what it
        // would have brought is missing too.
        nested->failed = true;
    } else if (archive && size != 0) {
        std::wstring target = nested->meta->working_directory();
        // Called alone (not by unpack_nested_archives), the bar still
        // spans the archives of the calls on one context.
        if (!nested->meter.started()) nested->meter.start();
        zip::meter_share share{&nested->meter,
                               position < nested->foreseen.size() ? nested->foreseen[position] : 0};
        // No working directory: nothing is unpacked (never relative to the
        // current directory).
        const wchar_t* into = target.empty() ? nullptr : target.c_str();
        unpack_result result = solid.found
                                   ? extract_solid_archive(*archive, solid.start, solid.size, into,
                                                           nested->progress_window, &nested->shortage, &share)
                                   : extract_source_archive(archive.get(), into, nested->progress_window,
                                                            &nested->shortage, &share);
        nested->failed = result == unpack_result::failed;
        nested->canceled = result == unpack_result::canceled;
    }
    // The first archive that fails or is canceled ends the unpacking.
    return nested->failed || nested->canceled;
}

void unpack_nested_archives(xml::node_ptr root, nested_archive_context& context) {
    if (!root || context.meta == nullptr) return;
    // A silent run (no window) shows no bar: nothing is read ahead for it.
    const bool shown = context.progress_window != nullptr && !context.progress_window->is_stopped();
    std::shared_ptr<byte_source> stored;
    if (shown && context.meta->content_archive) stored = context.meta->content_archive->open();
    if (stored) {
        try {
            zip::archive content(*stored);
            foreseen_bytes foreseen{&content, stored, {}};
            root->select(L"extract", &foresee_nested_archive, &foreseen);
            context.foreseen = std::move(foreseen.bytes);
        } catch (...) {
            // Unreadable: the nested-archive step reports it.
        }
    }
    context.meter.start();
    for (std::uint64_t bytes : context.foreseen) context.meter.expect(bytes);
    root->select(L"extract", &nested_archive_callback, &context);
    if (!context.failed && !context.canceled) context.meter.finish();
}

allocator::counted_ptr<std::uint8_t> meta_data::read_archive_file(const wchar_t* name, unsigned* size_out) {
    return load_archive_file(*this, name, size_out, false, 0).buffer;
}

std::shared_ptr<byte_source> meta_data::open_archive_file(const wchar_t* name, unsigned* size_out,
                                                          std::uint64_t memory_budget, bool* failed,
                                                          solid_data* solid) {
    archive_file file = load_archive_file(*this, name, size_out, true, memory_budget, solid != nullptr);
    if (failed != nullptr) *failed = !file.readable;
    if (solid != nullptr) *solid = file.solid;
    return file.source;
}

}  // namespace torv
