// Where torv-pack finds its own stub, and what --version says.

#include "own_stub.h"

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "bytes/sha256.h"
#include "files.h"
#include "torv_version.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace torv_pack {

namespace {

namespace fs = std::filesystem;

// Asks the system instead of trusting argv[0], which may be a bare name found through PATH. An
// empty path means failure.
fs::path program_path() {
#ifdef _WIN32
    std::vector<wchar_t> name(MAX_PATH);
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
        if (n == 0) return {};
        // A result equal to the buffer size means the name was cut off, so the buffer doubles,
        // from 260 to 520 and on, until it fits.
        if (n < name.size()) return fs::path(std::wstring(name.data(), n));
        name.resize(name.size() * 2);
    }
#else
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : self;
#endif
}

}  // namespace

std::string own_stub() {
    fs::path dir = program_path().parent_path();
    if (dir.empty()) return {};
    // The first hit wins. For a program in /usr/bin these are /usr/bin, /usr/share/torv and
    // /usr/win32.
    const fs::path places[] = {dir / "torv.exe", dir.parent_path() / "share" / "torv" / "torv.exe",
                               dir.parent_path() / "win32" / "torv.exe"};
    for (const fs::path& place : places) {
        // With an error code, a place that cannot be examined is passed over instead of throwing.
        std::error_code ec;
        if (fs::is_regular_file(place, ec)) return utf8_path(place.lexically_normal());
    }
    return {};
}

bool default_stub(std::string& stub_path, bool verbose, std::string& error) {
    // A given path is accepted unchecked here; reading it is left to the caller.
    if (!stub_path.empty()) return true;
    stub_path = own_stub();
    if (stub_path.empty()) {
        error = "no --stub given, and no stub came with torv-pack";
        return false;
    }
    if (verbose)
        std::fprintf(stderr, "torv-pack: stub %s (the one that came with torv-pack)\n", stub_path.c_str());
    return true;
}

// Looks up and reads the stub on every call, and a missing or unreadable one becomes a line of
// text, not a failure.
std::string version_text() {
    std::string text = "torv-pack " TORV_VERSION " (commit " TORV_COMMIT ")\n";
    std::string stub = own_stub();
    std::vector<std::uint8_t> bytes;
    if (stub.empty())
        text += "stub: none beside torv-pack (give --stub)\n";
    else if (!read_whole(stub, bytes))
        text += "stub: " + stub + " cannot be read\n";
    else
        text += "stub: " + stub +
                "\nstub sha256: " + torv::to_hex(torv::sha256_of(bytes.data(), bytes.size())) + "\n";
    return text;
}

}  // namespace torv_pack
