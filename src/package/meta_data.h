#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "package/storage.h"
#include "work/work_directory.h"
#include "xml/xml.h"

namespace torv {

// A rectangle of the splash window's client area, in pixels.
// "#RRGGBB" as 0xRRGGBB; -1 for anything else.
std::int32_t parse_meta_color(const wchar_t* text);

struct meta_rect {
    std::int32_t x;
    std::int32_t y;
    std::int32_t w;
    std::int32_t h;
};

// The meta description (meta.xml) that steers the run, offered to plug-ins
// as the built-in plug-in "meta-data". Filled once by read_config on the
// main thread; read-only afterwards except working_directory's cache.
// Where the zstd data of a solid nested archive lies in the content archive.
struct solid_data {
    bool found = false;
    std::uint64_t start = 0;
    std::uint64_t size = 0;
};

class meta_data {
public:
    // Joins COM for the calling thread (multithreaded apartment).
    meta_data();
    virtual ~meta_data() = default;
    meta_data(const meta_data&) = delete;
    meta_data& operator=(const meta_data&) = delete;

    // Reads the storage (or the "meta-file" option's file) and meta.xml,
    // tracing each step; false at the first failure.
    bool read_config();
    // The document element of meta.xml; empty until read.
    xml::node_ptr root() const { return root_node; }
    // The marker path, resolved; empty when none is specified.
    std::wstring marker() const { return marker_path; }
    // The configuration archive's link ("config-link" wins, from the command
    // line of an elevated run only when the package pins the archive).
    std::wstring content_link() const { return link; }
    // Whether meta.xml pins the configuration archive (<content-sha256>),
    // and the pin as written there.
    bool pins_content() const { return pinned; }
    const std::wstring& content_pin() const { return pin; }
    // Made once per process: the temporary directory and a braced GUID,
    // created new by this run and held for it; empty when that failed.
    std::wstring working_directory();
    // The working directory's claim and hold; its path is empty when none
    // was made.
    work_directory& made_working_directory() { return work; }
    // The title through the message catalogs; without a <title>, the
    // product's name from the package's version resource (its
    // FileDescription when it has no ProductName; "default_title" when it
    // has neither).
    std::wstring localized_title() const;
    // Afterwards "meta-data" answers "get" with null.
    void drop_markup() { markup.clear(); }
    // The markup handed to plug-ins; null when empty (or dropped).
    const wchar_t* markup_text() const { return markup.empty() ? nullptr : markup.c_str(); }
    // One file of the content archive: size + 1 bytes ending in 0, its size
    // in size_out; empty when it cannot be read.
    allocator::counted_ptr<std::uint8_t> read_archive_file(const wchar_t* name, unsigned* size_out);
    // The same file, with the same trace lines, as a source to unpack: a
    // stored file is read from the content archive in place, a deflated one
    // is inflated into memory up to memory_budget bytes and into a temporary
    // file in the working directory (gone with the source) above that.
    // failed (when given) tells a missing or unreadable file from an empty
    // one. With solid given, a solid archive (archive/solid_stream.h) is not
    // decoded: the source is then the content archive, and solid says where
    // the archive's zstd data lies in it, to be decoded in one pass.
    std::shared_ptr<byte_source> open_archive_file(const wchar_t* name, unsigned* size_out,
                                                   std::uint64_t memory_budget, bool* failed = nullptr,
                                                   solid_data* solid = nullptr);

    // Read by the progress window (from its thread, after read_config).
    std::wstring splash;
    meta_rect message_rect = {20, 420, 640, 20};
    // The status text's colour, 0xRRGGBB, from <message color="#RRGGBB">;
    // -1 when none is given (the window then picks black or white).
    std::int32_t message_color = -1;
    meta_rect progress_rect = {20, 445, 640, 5};
    // The document has a /meta/alien element: the online mode.
    bool is_alien = false;
    // Set by a failed read_config when the file carries a storage that
    // cannot be read (cut short, a bad directory, meta.xml missing or not
    // parsed), as against a file without any storage.
    bool storage_damaged = false;
    // The program is sealed: set by read_config when the storage matched the
    // seal (is_sealed), or did not (seal_broken, read_config then fails).
    bool is_sealed = false;
    bool seal_broken = false;
    // Entry 1 of the storage; empty when the storage has none.
    allocator::counted_ptr<meta_file> content_archive;

private:
    work_directory work;
    bool work_dir_made = false;
    // The storage came from the file that option "meta-file" names.
    bool external_meta = false;
    std::wstring marker_path;
    std::wstring title = L"Failed to download configuration";
    // A <title> with text was read: the default above is no name to show.
    bool title_given = false;
    std::wstring link;
    bool pinned = false;
    std::wstring pin;
    std::wstring markup;
    xml::node_ptr root_node;
};

// The process-wide meta description object, created and registered as
// "meta-data" on first use; null when it cannot be created. The plug-in
// manager's clean-ups destroy it at shutdown.
meta_data* get_meta_data();
// The end of the run's working directory (if one was made): removed with
// remove_path (path_removal.h) when remove is true, kept otherwise. Either way no later run
// takes it for one left by a killed run, unless its removal left files.
void finish_working_directory(meta_data* meta, bool remove);

// Handler of "meta-data": "get" sets the payload to the markup (or null).
int __cdecl meta_data_handler(void* envelope, void* context);

// An integer attribute as the meta description reads it: optional white
// space and sign, then decimal digits up to the first other character; 0
// without digits.
std::int32_t parse_meta_integer(const wchar_t* text);

}  // namespace torv
