#include "package/content_pin.h"

#include <string>
#include <vector>

#include "bytes/sha256.h"
#include "interfaces/progress.h"
#include "l10n/catalog.h"
#include "options/options.h"
#include "package/content_pin_format.h"
#include "package/meta_data.h"
#include "trace/trace.h"

namespace torv {
namespace {

constexpr DWORD read_block = 1024 * 1024;

// The SHA-256 of the whole file behind handle, read by offset from its
// start; false when it cannot be read.
bool digest_of(HANDLE handle, sha256_digest& digest) {
    std::vector<std::uint8_t> block(read_block);
    sha256 hash;
    unsigned long long offset = 0;
    for (;;) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD got = 0;
        if (!ReadFile(handle, block.data(), read_block, &got, &at)) {
            if (GetLastError() == ERROR_HANDLE_EOF) break;
            return false;
        }
        if (got == 0) break;
        hash.update(block.data(), got);
        offset += got;
    }
    digest = hash.finish();
    return true;
}

// The pin's text as bytes; a character beyond ASCII makes it no digest.
std::string narrow_pin(const std::wstring& text) {
    std::string bytes;
    for (wchar_t c : text) bytes += c < 0x80 ? static_cast<char>(c) : '?';
    return bytes;
}

}  // namespace

bool configuration_archive_refused(const meta_data& meta, Handle& held, progress* window) {
    if (!meta.pins_content()) return false;
    sha256_digest pinned{}, actual{};
    const bool pin_valid = parse_content_pin(narrow_pin(meta.content_pin()), pinned);
    const bool read = digest_of(held.get(), actual);
    if (pin_valid && read && pinned == actual) {
        write_trace(L"Configuration archive matches the SHA-256 that the package names");
        return false;
    }
    if (!read) {
        write_trace(L"Configuration archive refused: it could not be read for its SHA-256");
    } else {
        write_trace(L"Configuration archive refused: its SHA-256 is not the one the package names");
        std::string hex = to_hex(actual);
        write_trace((L"Package names: " + meta.content_pin()).c_str());
        write_trace((L"Archive has: " + std::wstring(hex.begin(), hex.end())).c_str());
    }
    // Nothing of it is unpacked, and the file goes with its handle.
    held.reset();
    if (!is_option_defined(L"no-progress"))
        window->prompt(message_by_name(L"archive_pin_mismatch"), nullptr, MB_ICONERROR);
    window->stop();
    return true;
}

}  // namespace torv
