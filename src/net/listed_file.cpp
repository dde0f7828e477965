#include "net/listed_file.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "archive/zip_disk.h"
#include "archive/zip_reader.h"
#include "files/file_handles.h"
#include "files/file_system.h"
#include "files/links.h"
#include "interfaces/progress.h"
#include "l10n/catalog.h"
#include "net/download.h"
#include "net/retry_download.h"
#include "options/options.h"
#include "package/meta_data.h"
#include "primitives/handle.h"
#include "text/utf8_text.h"
#include "trace/trace.h"
#include "trust/signature.h"

namespace torv {
namespace {

// The path up to its last separator, without it; empty when it has none.
std::wstring up_to_last_separator(const std::wstring& path) {
    std::size_t at = path.find_last_of(L"\\/");
    return at == std::wstring::npos ? std::wstring() : path.substr(0, at);
}

bool is_https(const std::wstring& url) {
    return CompareStringOrdinal(url.c_str(), static_cast<int>(std::min<std::size_t>(url.size(), 8)),
                                L"https://", 8, TRUE) == CSTR_EQUAL;
}

// Whether a downloaded file needs a valid signature before it is placed: a
// program or library (an MZ header, whatever its name), which the elevated
// module may start or load, whoever served it. "nsev" on the command line
// switches the check off.
bool needs_signature(HANDLE file) {
    if (is_option_defined(L"nsev")) return false;
    char head[2] = {};
    DWORD got = 0;
    const bool executable =
        ReadFile(file, head, sizeof(head), &got, nullptr) && got == 2 && head[0] == 'M' && head[1] == 'Z';
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    return executable;
}

// Removes the file behind the handle (opened with delete access) when it is closed.
void discard(HANDLE file) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof(disposition));
}

// Renames the file behind the handle (opened with delete access) to path,
// replacing what is there.
bool rename_held(HANDLE file, const std::wstring& path) {
    wchar_t full[MAX_PATH];
    DWORD n = GetFullPathNameW(path.c_str(), MAX_PATH, full, nullptr);
    if (n == 0 || n >= MAX_PATH) return false;
    const std::wstring target = std::wstring(L"\\??\\") + full;
    std::vector<std::uint8_t> buffer(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
    FILE_RENAME_INFO* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->ReplaceIfExists = TRUE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::memcpy(rename->FileName, target.c_str(), (target.size() + 1) * sizeof(wchar_t));
    return SetFileInformationByHandle(file, FileRenameInfo, rename, static_cast<DWORD>(buffer.size()));
}

// Puts the downloaded file staged in its place local through the handle it
// was checked with, so that what lands there is what was checked; a checked
// executable stays held in holds (when not null). A file that is not there
// (missing on the server, and skipped) is nothing to place. False when it
// is refused or cannot be placed; with a window (null when silent) the user
// is told as for a failed download.
bool place_downloaded_file(const std::wstring& staged, const std::wstring& local, const std::wstring& url,
                           const std::wstring& relative, progress* window, std::vector<Handle>* holds) {
    // Nobody else may write, rename or delete it while it is held.
    Handle file(CreateFileW(staged.c_str(), GENERIC_READ | DELETE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid() && GetLastError() == ERROR_FILE_NOT_FOUND) return true;
    long status = 0;
    const bool executable = file.valid() && needs_signature(file.get());
    if (executable) {
        // Through the hold (borrowed), and by the package's own signer when
        // a sealed package asks for it.
        trusted_file checked(Handle(file.get(), true), staged.c_str());
        if (!checked.trusted()) {
            // The system's reason, for the box; another signer's file has none.
            status = checked.other_signer() ? static_cast<long>(TRUST_E_SUBJECT_NOT_TRUSTED)
                                            : signature_status(staged.c_str(), file.get());
            if (status == 0) status = static_cast<long>(TRUST_E_NOSIGNATURE);
            write_trace(is_https(url) ? L"Refused unsigned executable:"
                                      : L"Refused unsigned executable over plain HTTP:");
            write_trace(relative.c_str());
        } else {
            write_trace(L"Executable signature evaluated");
        }
    }
    if (file.valid() && status == 0 && rename_held(file.get(), local)) {
        if (executable && holds != nullptr) {
            // Kept from its check until the module has started: read only,
            // and nobody else may write, rename or delete it.
            Handle kept = reopen_read_only(file);
            if (!kept.valid()) {
                write_trace(L"Executable cannot be held against changes:");
                write_trace(relative.c_str());
                return false;
            }
            holds->push_back(std::move(kept));
        }
        return true;
    }
    if (status == 0) {
        status = static_cast<long>(HRESULT_FROM_WIN32(GetLastError()));
        write_trace(L"Failed to place downloaded file:");
        write_trace(relative.c_str());
    }
    if (file.valid()) discard(file.get());
    if (window != nullptr) {
        const wchar_t* known = message_by_code(static_cast<unsigned>(status));
        std::wstring text = std::wstring(message_by_name(L"failed_to_download")) + L" " +
                            (known != nullptr ? std::wstring(known)
                                              : system_message_text(static_cast<std::uint32_t>(status)));
        window->prompt(text.c_str(), nullptr, MB_OK | MB_ICONERROR);
    }
    return false;
}

// relative as a URL path: every byte of its UTF-8 form that may not stand
// in a path segment is percent-encoded, so that a name with "#", "%" or "?"
// names the file and not a fragment, an escape or a query. "/" stays.
std::wstring url_path_of(const std::wstring& relative) {
    static const char hex[] = "0123456789ABCDEF";
    std::string bytes = zip::to_utf8(relative.c_str());
    std::wstring out;
    for (unsigned char c : bytes) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     std::strchr("-._~!$&'()*+,;=:@/", c) != nullptr;
        if (plain && c != '\0') {
            out += static_cast<wchar_t>(c);
        } else {
            out += L'%';
            out += static_cast<wchar_t>(hex[c >> 4]);
            out += static_cast<wchar_t>(hex[c & 15]);
        }
    }
    return out;
}

}  // namespace

std::wstring unsafe_listed_path_reason(const wchar_t* name, const wchar_t* path) {
    std::string reason = zip::unsafe_path_reason(zip::to_utf8(name));
    if (reason.empty() && path != nullptr && path[0] != L'\0')
        reason = zip::unsafe_path_reason(zip::to_utf8(path));
    return zip::to_utf16(reason);
}

bool make_listed_folders(const std::wstring& path, file_download_context* context,
                         std::vector<Handle>& holds) {
    progress* window = context->progress_window != nullptr ? *context->progress_window : nullptr;
    const bool silent = window == nullptr || window->is_stopped();
    std::wstring failed;
    bool linked = false;
    if (context->guard != nullptr) context->guard->refused_owner.clear();
    if (make_directories_without_links(path, holds, failed, linked, context->guard)) return true;
    const bool refused_owner = context->guard != nullptr && !context->guard->refused_owner.empty();
    if (linked) {
        write_trace(L"Refused download folder (reached through a link):");
        write_trace(failed.c_str());
    } else if (refused_owner) {
        write_trace((L"Refused target folder (its owner " + context->guard->refused_owner +
                     L" is neither Administrators nor SYSTEM):")
                        .c_str());
        write_trace(failed.c_str());
    }
    // In silent mode a folder that could not be made is left to the
    // download, which then fails; a refused one never is.
    if (silent) return !linked && !refused_owner;
    std::wstring text = std::wstring(message_by_name(L"failed_to_create")) + L" " + failed;
    std::wstring caption = context->meta != nullptr ? context->meta->localized_title() : std::wstring();
    window->prompt(text.c_str(), context->meta != nullptr ? caption.c_str() : nullptr, MB_OK | MB_ICONERROR);
    return false;
}

bool download_listed_file(xml::node_ptr element, void* context_pointer) {
    file_download_context* context = static_cast<file_download_context*>(context_pointer);
    if (!element || context == nullptr) return true;
    const wchar_t* name = element->attribute(L"name");
    const wchar_t* path = element->attribute(L"path");
    if (name == nullptr || path == nullptr) {
        write_trace(L"Download element without name or path:");
        write_trace(element->xml());
        return true;
    }

    std::wstring relative = std::wstring(path) + L"/" + name;
    for (wchar_t& c : relative)
        if (c == L'\\') c = L'/';
    write_trace(L"Downloading:");
    write_trace(relative.c_str());
    // Names come from the network: none may lead outside the target.
    std::wstring reason = unsafe_listed_path_reason(name, path);
    if (!reason.empty()) {
        write_trace((L"Refused download path (" + reason + L"):").c_str());
        write_trace(relative.c_str());
        return true;
    }

    std::wstring local = *context->target_directory + relative;
    progress* window = context->progress_window != nullptr ? *context->progress_window : nullptr;
    bool silent = window == nullptr || window->is_stopped();
    // Held until the file is placed (or, with the context's holds, until
    // the module has started), so that no folder on the way can be swapped
    // for a link meanwhile.
    std::vector<Handle> folders;
    if (!make_listed_folders(up_to_last_separator(local), context,
                             context->holds != nullptr ? *context->holds : folders))
        return true;

    const wchar_t* base = context->base_url != nullptr && *context->base_url ? context->base_url->get() : L"";
    std::wstring url = base + url_path_of(relative);
    // Fetched beside its place, and placed only once checked.
    const std::wstring staged = local + L".unchecked";
    if (silent) {
        write_trace(L"Downloading in silent (no progress) mode");
        download_ptr attempt = make_download(url.c_str(), staged.c_str(), window);
        if (!attempt || !attempt->download_file()) return true;
        return !place_downloaded_file(staged, local, url, relative, nullptr, context->holds);
    }

    write_trace(L"Downloading in async mode");
    std::int32_t total = *context->total;
    if (total == 0) {
        window->set_message(message_by_name(L"download_configuration_files"));
        if (!download_file_with_retry(url.c_str(), staged.c_str(), false)) {
            window->prompt(message_by_name(L"cant_get_product"), nullptr, MB_OK | MB_ICONERROR);
            wait_for_abandoned_downloads();
            return true;
        }
        return !place_downloaded_file(staged, local, url, relative, window, context->holds);
    }
    ++*context->index;
    std::wstring message = std::wstring(message_by_name(L"download_startup_files")) + L" " +
                           std::to_wstring(*context->index) + L" / " + std::to_wstring(total);
    window->set_message(message.c_str());
    if (!download_file_with_retry(url.c_str(), staged.c_str(), true)) {
        wait_for_abandoned_downloads();
        return true;
    }
    return !place_downloaded_file(staged, local, url, relative, window, context->holds);
}

}  // namespace torv
