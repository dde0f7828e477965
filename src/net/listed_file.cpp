#include "net/listed_file.h"

#include <windows.h>

#include <cstring>
#include <string>

#include "archive/zip_disk.h"
#include "archive/zip_reader.h"
#include "bus/log/trace.h"
#include "l10n/catalog.h"
#include "net/download.h"
#include "net/retry_download.h"
#include "package/meta_data.h"
#include "ui/progress.h"

namespace torv {
namespace {

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Where the root of path ends (the drive, or the server and share of a UNC
// path); 0 for a relative path.
std::size_t root_length(const std::wstring& path) {
    if (path.size() >= 2 && path[1] == L':') return 2;
    if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
        std::size_t at = 2;
        for (int part = 0; part < 2 && at < path.size(); ++part) {
            while (at < path.size() && !is_separator(path[at])) ++at;
            if (part == 0 && at < path.size()) ++at;
        }
        return at;
    }
    return 0;
}

// Makes every directory of dir from the top down, the root left out; on
// failure failed names the directory that could not be made.
bool make_directories_down(const std::wstring& dir, std::wstring& failed) {
    std::size_t root = root_length(dir);
    for (std::size_t i = root + 1; i <= dir.size(); ++i) {
        if (i < dir.size() && !is_separator(dir[i])) continue;
        if (is_separator(dir[i - 1])) continue;
        std::wstring prefix = dir.substr(0, i);
        if (!CreateDirectoryW(prefix.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
            failed = prefix;
            return false;
        }
    }
    return true;
}

// The path up to its last separator, without it; empty when it has none.
std::wstring up_to_last_separator(const std::wstring& path) {
    std::size_t at = path.find_last_of(L"\\/");
    return at == std::wstring::npos ? std::wstring() : path.substr(0, at);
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
    std::wstring failed;
    if (!make_directories_down(up_to_last_separator(local), failed) && !silent) {
        std::wstring text = std::wstring(message_by_name(L"failed_to_create")) + L" " + failed;
        std::wstring caption = context->meta != nullptr ? context->meta->localized_title() : std::wstring();
        window->prompt(text.c_str(), context->meta != nullptr ? caption.c_str() : nullptr,
                       MB_OK | MB_ICONERROR);
        return true;
    }

    const wchar_t* base = context->base_url != nullptr && *context->base_url ? context->base_url->get() : L"";
    std::wstring url = base + url_path_of(relative);
    if (silent) {
        write_trace(L"Downloading in silent (no progress) mode");
        download_ptr attempt = make_download(url.c_str(), local.c_str(), window);
        return !attempt || !attempt->download_file();
    }

    write_trace(L"Downloading in async mode");
    std::int32_t total = *context->total;
    if (total == 0) {
        window->set_message(message_by_name(L"download_configuration_files"));
        if (!download_file_with_retry(url.c_str(), local.c_str(), false)) {
            window->prompt(message_by_name(L"cant_get_product"), nullptr, MB_OK | MB_ICONERROR);
            wait_for_abandoned_downloads();
            return true;
        }
        return false;
    }
    ++*context->index;
    std::wstring message = std::wstring(message_by_name(L"download_startup_files")) + L" " +
                           std::to_wstring(*context->index) + L" / " + std::to_wstring(total);
    window->set_message(message.c_str());
    if (!download_file_with_retry(url.c_str(), local.c_str(), true)) {
        wait_for_abandoned_downloads();
        return true;
    }
    return false;
}

}  // namespace torv
