#include "archive/memory_archive.h"

#include <cstring>
#include <limits>

#include "archive/zip_disk.h"
#include "bus/log/trace.h"
#include "package/meta_data.h"

namespace torv {

void extract_memory_archive(const void* data, unsigned size, const wchar_t* target,
                            progress* progress_window) {
    write_trace(L"extract in-memory archive");
    if (data == nullptr || size == 0) {
        write_trace(L"Empty archive data");
        return;
    }
    if (target == nullptr) {
        write_trace(L"empty target directory...");
        return;
    }
    write_trace(target);
    try {
        zip::memory_source source(data, size);
        zip::archive archive(source);
        zip::extract_entries(archive, target, progress_window);
    } catch (const zip::error& failure) {
        zip::trace_error(failure);
    } catch (...) {
        write_trace(L"CZipException handled");
    }
}

bool nested_archive_callback(xml::node_ptr node, void* context) {
    auto* nested = static_cast<nested_archive_context*>(context);
    if (!node || nested == nullptr || nested->meta == nullptr) return false;
    const wchar_t* name = node->text();
    write_trace(L"Processing nested archive");
    write_trace(name != nullptr ? name : L"");
    unsigned size = 0;
    allocator::counted_ptr<std::uint8_t> buffer = nested->meta->read_archive_file(name, &size);
    if (buffer && size != 0) {
        std::wstring target = nested->meta->working_directory();
        // No working directory: nothing is unpacked (never relative to the
        // current directory).
        extract_memory_archive(buffer.get(), size, target.empty() ? nullptr : target.c_str(),
                               nested->progress_window);
    }
    return false;
}

allocator::counted_ptr<std::uint8_t> meta_data::read_archive_file(const wchar_t* name, unsigned* size_out) {
    write_trace(L"Reading file");
    write_trace(name != nullptr ? name : L"");
    if (name == nullptr || !content_archive) {
        write_trace(L"Zip file is not loaded - unavailable");
        return {};
    }
    // Read afresh on every call: nothing of the content archive is cached.
    allocator::counted_ptr<std::uint8_t> stored = content_archive->read(0, -1);
    if (!stored) {
        write_trace(L"Zip file is not loaded - unavailable");
        return {};
    }
    write_trace(L"Zip buffer created");
    try {
        zip::memory_source source(stored.get(), content_archive->size());
        write_trace(L"Opening in-mem archive");
        zip::archive archive(source);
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
        zip::memory_sink data;
        archive.extract(index, data);
        const unsigned length = static_cast<unsigned>(data.bytes().size());
        if (size_out != nullptr) *size_out = length;
        if (length == 0) {
            write_trace(L"Zero file size");
            return {};
        }
        auto result = allocator::make_array<std::uint8_t>(static_cast<std::size_t>(length) + 1);
        if (!result) {
            write_trace(L"Failed to read data");
            return {};
        }
        std::memcpy(result.get(), data.bytes().data(), length);
        result.get()[length] = 0;
        write_trace(L"Done");
        return result;
    } catch (const zip::error& failure) {
        zip::trace_error(failure);
    } catch (...) {
        write_trace(L"CZipException handled");
    }
    return {};
}

}  // namespace torv
