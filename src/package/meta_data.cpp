#include "package/meta_data.h"

#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <limits>
#include <new>

#include "files/file_handles.h"
#include "files/file_system.h"
#include "files/links.h"
#include "interfaces/bus_sender.h"
#include "l10n/catalog.h"
#include "options/options.h"
#include "package/seal.h"
#include "text/version_text.h"
#include "trace/trace.h"
#include "trust/signature.h"
#include "work/created_files.h"
#include "work/path_removal.h"

namespace torv {
namespace {

bool apply_parameter(xml::node_ptr node, void*) {
    apply_meta_parameter(node->attribute(L"name"), node->text());
    return false;
}

// Finds the document's first <getopt name="config-link">: the link it gives
// in place of <content>.
bool find_link_option(xml::node_ptr node, void* context) {
    const wchar_t* name = node->attribute(L"name");
    if (name == nullptr || std::wcscmp(name, L"config-link") != 0) return false;
    *static_cast<xml::node_ptr*>(context) = node;
    return true;
}

void read_rect(const xml::node_ptr& node, meta_rect& rect) {
    if (const wchar_t* v = node->attribute(L"x")) rect.x = parse_meta_integer(v);
    if (const wchar_t* v = node->attribute(L"y")) rect.y = parse_meta_integer(v);
    if (const wchar_t* v = node->attribute(L"w")) rect.w = parse_meta_integer(v);
    if (const wchar_t* v = node->attribute(L"h")) rect.h = parse_meta_integer(v);
}

}  // namespace

std::int32_t parse_meta_color(const wchar_t* text) {
    if (text == nullptr || text[0] != L'#' || std::wcslen(text) != 7) return -1;
    std::int32_t value = 0;
    for (const wchar_t* c = text + 1; *c != L'\0'; ++c) {
        int digit = *c >= L'0' && *c <= L'9'   ? *c - L'0'
                    : *c >= L'a' && *c <= L'f' ? *c - L'a' + 10
                    : *c >= L'A' && *c <= L'F' ? *c - L'A' + 10
                                               : -1;
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

namespace {

// The holder cell the manager's clean-up clears.
struct holder {
    meta_data* object;
};

void __cdecl destroy_meta_data(void* argument) {
    auto* cell = static_cast<holder*>(argument);
    delete cell->object;
    cell->object = nullptr;
}

// The meta file that an elevated run's command line names, held against
// changes, when it may steer the run: it lies where no unelevated program
// can write (a held working directory, or a folder the administrators own),
// and it carries a valid signature of the package's own signer. Invalid
// (with its trace line) otherwise.
Handle hold_external_meta_file(const std::wstring& path) {
    auto refuse = [](const wchar_t* why) {
        write_trace(L"External meta file refused:");
        write_trace(why);
        return Handle();
    };
    Handle held = hold_against_writing(path.c_str());
    if (!held.valid() || !reached_without_links(held.get(), path))
        return refuse(L"it cannot be held, or is reached through a link");
    trusted_file checked(std::move(held), path.c_str());
    sha256_digest own{}, theirs{};
    if (!checked.trusted()) return refuse(L"its signature is not valid");
    if (own_image() == nullptr || !signer_thumbprint(own_image(), own) ||
        !signer_thumbprint(checked.handle(), theirs) || own != theirs)
        return refuse(L"it is not signed by the package's own signer");
    // Signed is not enough: an older package of the same maker, put where
    // the user can write, would still steer the run.
    if (!inside_held_work_directory(path) && !is_administrators_folder(directory_of(path)))
        return refuse(L"it lies in a folder that programs without administrator rights can write");
    HANDLE duplicate = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), checked.handle(), GetCurrentProcess(), &duplicate, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
        return refuse(L"it cannot be held");
    write_trace(L"External meta file checked: signed by the package's own signer");
    return Handle(duplicate);
}

}  // namespace

// COM is joined by the XML reading, where it is needed.
meta_data::meta_data() = default;

std::wstring meta_data::working_directory() {
    // Made once: a failure is not retried with another name.
    if (!work_dir_made) {
        write_trace(L"Working directory base:");
        write_trace(work_base().c_str());
        work.make();
    }
    work_dir_made = true;
    return work.path();
}

bool meta_data::read_config() {
    write_trace(L"Reading config");
    std::wstring path = module_path();
    bool own_file = true;
    // An external file that an elevated run took, held from its check on.
    Handle external;
    const wchar_t* meta_file_option = option_value(L"meta-file");
    if (meta_file_option != nullptr) {
        write_trace(L"External meta file specified:");
        if (*meta_file_option != L'\0') {
            write_trace(meta_file_option);
            if (!process_is_elevated() || !is_command_line_option(L"meta-file")) {
                path = meta_file_option;
                own_file = false;
            } else if ((external = hold_external_meta_file(meta_file_option)).valid()) {
                path = meta_file_option;
                own_file = false;
            }
        }
    }
    external_meta = !own_file;
    write_trace(L"Extract meta started...");
    write_trace(L"Module: ");
    write_trace(path.c_str());

    // The payload is read from the file only where it is asked for: the
    // directory and meta.xml now, the content archive's pieces later.
    std::uint32_t length = 0;
    // The program's own storage comes through the handle that the whole run
    // reads its own file with (own_image), so that the storage, its seal,
    // the signer and the copy that is started are all one file.
    allocator::counted_ptr<meta_file> root_file;
    if (own_file) {
        HANDLE duplicate = nullptr;
        if (own_image() == nullptr || !DuplicateHandle(GetCurrentProcess(), own_image(), GetCurrentProcess(),
                                                       &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
            // Somebody holds the file so that it cannot be held: what it
            // carries cannot be read as one file, and running as a bare
            // plug-in host instead would take orders from its folder.
            write_trace(L"The program's own file cannot be held against changes");
            storage_damaged = true;
        } else {
            root_file = open_embedded_storage(Handle(duplicate), path.c_str(), &length, &storage_damaged);
        }
    } else if (external.valid()) {
        root_file = open_embedded_storage(std::move(external), path.c_str(), &length, &storage_damaged);
    } else {
        root_file = open_embedded_storage(path.c_str(), &length, &storage_damaged);
    }
    // A sealed program takes only the storage it was sealed for, and looks
    // at nothing of any other: not its meta.xml, not its archives.
    sha256_digest seal{};
    if (own_seal(seal)) {
        write_trace(L"Sealed package: checking the storage against its seal");
        std::shared_ptr<byte_source> payload = root_file ? root_file->open() : nullptr;
        if (!payload || !payload_matches_seal(*payload, seal)) {
            seal_broken = true;
            write_trace(L"The storage does not match the seal");
            return false;
        }
        write_trace(L"Seal matches");
        is_sealed = true;
    }
    if (!root_file || length == 0) {
        // A storage of no bytes is there all the same: it cannot be read.
        if (root_file) storage_damaged = true;
        write_trace(L"Failed to extract meta data");
        return false;
    }
    // From here on the storage was found: whatever cannot be read in it
    // makes the package damaged, not a plug-in host.
    storage_damaged = true;
    allocator::counted_ptr<meta_file> meta_xml;
    {
        meta_storage storage(root_file);
        if (storage.file_count() == 0) {
            write_trace(L"No files in storage");
            return false;
        }
        if (storage.file_count() > 1)
            content_archive = storage.file(1);
        else
            write_trace(L"WARNING: no archive found in storage: no additional media available");
        meta_xml = storage.file(0);
    }
    allocator::counted_ptr<std::uint8_t> bytes;
    if (meta_xml && meta_xml->is_valid()) bytes = meta_xml->read(0, -1);
    if (!bytes) {
        write_trace(L"Failed to get meta.xml file");
        return false;
    }

    write_trace(L"Loading XML...");
    auto text = to_wide(reinterpret_cast<const char*>(bytes.get()), CP_UTF8);
    bytes.reset();
    root_node = xml::load_text(text.get());
    if (!root_node) {
        write_trace(L"Failed to parse XML file");
        return false;
    }
    write_trace(L"XML parsed");
    storage_damaged = false;
    markup = root_node->xml();

    if (xml::select_first(root_node, L"/meta/same-signer")) {
        // Only a sealed meta description is the maker's word.
        if (is_sealed) {
            write_trace(L"Same signer: everything started must be signed as the package is");
            require_signer_of(own_image());
        } else {
            write_trace(L"Same signer ignored: the package is not sealed");
        }
    }

    // Before the document's own options join the command line's.
    const bool link_on_command_line = is_option_defined(L"config-link");
    write_trace(L"Processing built-in getopt parameters");
    root_node->select(L"/meta/getopt[@name]", &apply_parameter, nullptr);

    write_trace(L"Processing marker");
    if (xml::node_ptr node = xml::select_first(root_node, L"/meta/marker")) {
        // Relative to the file that carries the storage, except in the
        // extract-here run, which works next to its own executable.
        const wchar_t* external_file = option_value(L"meta-file");
        bool beside_external = external_meta && !is_option_defined(L"extract-here");
        marker_path = directory_of(beside_external ? external_file : nullptr) + node->text();
    }

    write_trace(L"Processing splash");
    if (xml::node_ptr node = xml::select_first(root_node, L"/meta/splash")) splash = node->text();

    write_trace(L"Processing content");
    if (xml::node_ptr node = xml::select_first(root_node, L"/meta/content-sha256")) {
        pinned = true;
        pin = node->text();
    }
    xml::node_ptr link_option;
    root_node->select(L"/meta/getopt[@name]", &find_link_option, &link_option);
    std::wstring own_link;
    if (link_option)
        own_link = link_option->text();
    else if (xml::node_ptr node = xml::select_first(root_node, L"/meta/content"))
        own_link = node->text();
    if (link_on_command_line && !pinned && process_is_elevated()) {
        // Whoever starts the elevated run would choose the archive whose
        // plug-ins it loads. With a pin, the pin decides what is unpacked.
        write_trace(
            L"Refused config-link from the command line (an elevated run takes another link only "
            L"when the package pins its configuration archive):");
        write_trace(option_value_or(L"config-link", L""));
        link = own_link;
    } else if (is_option_defined(L"config-link")) {
        write_trace(L"  Using overridden link");
        link = option_value_or(L"config-link", L"");
    } else {
        link = own_link;
    }

    write_trace(L"Processing title");
    if (xml::node_ptr node = xml::select_first(root_node, L"/meta/title")) {
        const wchar_t* text = node->text();
        title = text != nullptr ? text : L"";
        title_given = !title.empty();
    }

    write_trace(L"Processing message position");
    if (xml::node_ptr node = xml::select_first(root_node, L"/meta/message")) {
        read_rect(node, message_rect);
        message_color = parse_meta_color(node->attribute(L"color"));
    }
    if (xml::node_ptr node = xml::select_first(root_node, L"/meta/progress")) read_rect(node, progress_rect);

    if (xml::select_first(root_node, L"/meta/alien")) {
        is_alien = true;
        write_trace(L"Alien mode");
    }
    write_trace(L"Done");
    return true;
}

std::wstring meta_data::localized_title() const {
    if (title_given) return message_by_name(title.c_str());
    for (const wchar_t* name : {L"ProductName", L"FileDescription"}) {
        std::wstring text = module_version_text(GetModuleHandleW(nullptr), name);
        if (!text.empty()) return text;
    }
    return message_by_name(L"default_title");
}

std::int32_t parse_meta_integer(const wchar_t* text) {
    if (text == nullptr) return 0;
    while (std::iswspace(*text)) ++text;
    bool negative = *text == L'-';
    if (*text == L'-' || *text == L'+') ++text;
    // Values beyond 32 bits stop at the limit instead of wrapping, as the C
    // library's conversion does.
    const std::int64_t limit = std::int64_t{1} << 31;
    std::int64_t value = 0;
    for (; *text >= L'0' && *text <= L'9'; ++text) value = std::min(value * 10 + (*text - L'0'), limit);
    if (negative) return static_cast<std::int32_t>(-value);
    return static_cast<std::int32_t>(std::min(value, limit - 1));
}

int __cdecl meta_data_handler(void* envelope, void* context) {
    if (context == nullptr) return result_no_manager;
    auto* header = static_cast<const message_header*>(envelope);
    if (header == nullptr || header->command == nullptr || std::wcscmp(header->command, L"get") != 0 ||
        !is_message<const wchar_t*>(envelope))
        return result_unknown_command;
    static_cast<message<const wchar_t*>*>(envelope)->data = static_cast<meta_data*>(context)->markup_text();
    return result_ok;
}

meta_data* get_meta_data() {
    static bool tried = false;
    static holder* cell = nullptr;
    if (!tried) {
        tried = true;  // a failed creation is not retried
        cell = new (std::nothrow) holder{nullptr};
        if (cell != nullptr) cell->object = new (std::nothrow) meta_data();
        if (cell != nullptr && cell->object != nullptr) {
            auto registration = make_message<plugin::core::core::register_data>(L"core/core", L"register");
            registration.data.handler = &meta_data_handler;
            registration.data.name = L"meta-data";
            registration.data.context = cell->object;
            send(registration);
            auto request =
                make_message<plugin::core::core::plugin_manager*>(L"core/core", L"get plugin manager");
            if (send(request) == result_ok && request.data != nullptr)
                request.data->add_cleanup(&destroy_meta_data, cell);
        }
    }
    return cell != nullptr ? cell->object : nullptr;
}

void finish_working_directory(meta_data* meta, bool remove) {
    if (meta == nullptr) return;
    work_directory& work = meta->made_working_directory();
    if (work.path().empty()) return;
    if (!remove) {
        work.keep();
        return;
    }
    // Through the hold it was made with: the directory removed is the one
    // this run made, whatever its path names by now.
    write_trace(L"Attempt to remove directory:");
    write_trace(work.path().c_str());
    // The files the run wrote go first, checked by the identity they were
    // made with; the walk then finds only what others added.
    Handle held = work.take_directory();
    remove_created_files(held.get(), work.path(), &trace_removal, nullptr);
    remove_held_directory(std::move(held), work.path());
    work.finish_removal();
}

}  // namespace torv
