// The executable imports statically only KnownDLLs, which Windows always
// takes from the system directory; every other system library is
// delay-loaded from there. A library planted beside the executable is
// therefore never loaded, while a plug-in still finds its own libraries in
// its own directory.

#include <gtest/gtest.h>

#include <algorithm>
#include <cwctype>
#include <set>
#include <string>

#include "bootstrap/bootstrap_support.h"
#include "files/file_system.h"

using namespace bootstrap_test;
using torv_test::build_file;

namespace {

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The names of the libraries in the import table of a program file.
std::set<std::string> static_imports(const std::wstring& exe) {
    std::set<std::string> names;
    HMODULE image = LoadLibraryExW(exe.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
    if (image == nullptr) return names;
    auto base = reinterpret_cast<const std::uint8_t*>(image);
    auto dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    auto nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (dir.VirtualAddress != 0) {
        for (auto d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress);
             d->Name != 0; ++d)
            names.insert(upper(reinterpret_cast<const char*>(base + d->Name)));
    }
    FreeLibrary(image);
    return names;
}

bool file_holds(const std::wstring& path, const std::string& text) {
    std::vector<std::uint8_t> bytes = torv_test::read_file(path);
    return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

// Tells Wine, for one program file name, to prefer a native wintrust.dll
// (found, like on Windows, in the executable's directory first) over its
// own; as WINEDLLOVERRIDES=wintrust=n,b would, which a started process does
// not inherit. Removed again at the end.
class native_wintrust_for {
public:
    explicit native_wintrust_for(const std::wstring& program)
        : key(L"Software\\Wine\\AppDefaults\\" + program) {
        HKEY overrides = nullptr;
        if (RegCreateKeyExW(HKEY_CURRENT_USER, (key + L"\\DllOverrides").c_str(), 0, nullptr, 0,
                            KEY_SET_VALUE, nullptr, &overrides, nullptr) != ERROR_SUCCESS)
            return;
        const wchar_t value[] = L"native,builtin";
        ok = RegSetValueExW(overrides, L"wintrust", 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                            sizeof(value)) == ERROR_SUCCESS;
        RegCloseKey(overrides);
    }
    ~native_wintrust_for() {
        RegDeleteKeyW(HKEY_CURRENT_USER, (key + L"\\DllOverrides").c_str());
        RegDeleteKeyW(HKEY_CURRENT_USER, key.c_str());
    }
    native_wintrust_for(const native_wintrust_for&) = delete;
    native_wintrust_for& operator=(const native_wintrust_for&) = delete;
    bool set() const { return ok; }

private:
    std::wstring key;
    bool ok = false;
};

}  // namespace

TEST(dll_planting, the_executable_imports_only_known_dlls) {
    const std::set<std::string> allowed = {"KERNEL32.DLL", "USER32.DLL",  "GDI32.DLL",   "ADVAPI32.DLL",
                                           "SHELL32.DLL",  "SHLWAPI.DLL", "OLE32.DLL",   "OLEAUT32.DLL",
                                           "RPCRT4.DLL",   "MSVCRT.DLL",  "COMDLG32.DLL", "NTDLL.DLL"};
    for (const char* program : {"torv.exe", "helpers/launch_probe.exe"}) {
        std::set<std::string> imports = static_imports(build_file(program));
        ASSERT_FALSE(imports.empty()) << program;
        for (const std::string& name : imports)
            EXPECT_TRUE(allowed.count(name) != 0) << program << ": " << name;
    }
    // The others are still used, delay-loaded by name.
    EXPECT_TRUE(file_holds(build_file("torv.exe"), "wintrust.dll"));
}

// Wine, told to prefer native libraries, looks in the executable's
// directory first, as Windows does for libraries that are not KnownDLLs.
// Neither the planted system library nor a plug-in planted beside the
// program in the user's folder (with its own library) is loaded: an
// elevated run hosts plug-ins only from its own working directory (the
// elevated-run tests show a plug-in's own signed library loading there).
TEST(dll_planting, a_planted_wintrust_and_plugins_planted_beside_the_program_are_not_loaded) {
    sandbox box;
    const std::wstring dir = box.dir(L"downloads");
    const std::wstring plugins = box.dir(L"downloads\\plugins");
    const std::wstring exe = dir + L"\\package.exe";
    ASSERT_TRUE(CopyFileW(build_file("torv.exe").c_str(), exe.c_str(), FALSE));
    ASSERT_TRUE(CopyFileW(build_file("helpers/planted/wintrust.dll").c_str(),
                          (dir + L"\\wintrust.dll").c_str(), FALSE));
    ASSERT_TRUE(CopyFileW(build_file("helpers/planted/dependent_plugin-signed.dll").c_str(),
                          (plugins + L"\\dependent.torv").c_str(), FALSE));
    ASSERT_TRUE(CopyFileW(build_file("helpers/planted/torv_dependency.dll").c_str(),
                          (plugins + L"\\torv_dependency.dll").c_str(), FALSE));
    const std::wstring trace = box.root + L"\\trace.txt";

    DWORD code = 0;
    {
        native_wintrust_for native(L"package.exe");
        ASSERT_TRUE(native.set());
        SetEnvironmentVariableW(L"TORV_TEST_MARKER_DIR", plugins.c_str());
        code = torv_test::run_process(exe, L"--no-progress --trace=\"" + trace + L"\"");
        SetEnvironmentVariableW(L"TORV_TEST_MARKER_DIR", nullptr);
    }
    EXPECT_EQ(code, 0u);
    EXPECT_FALSE(exists(dir + L"\\planted-wintrust-loaded")) << "the planted library ran";
    EXPECT_FALSE(exists(plugins + L"\\dependency-loaded")) << "a library planted beside the program ran";
    std::vector<std::wstring> lines = trace_lines(trace);
    EXPECT_TRUE(in_order(lines, {L"Plug-in directory refused: it is neither a working directory of this program "
                                 L"nor a folder of the administrators:",
                                 plugins}));
    EXPECT_TRUE(std::find(lines.begin(), lines.end(), L"Loading:") == lines.end());
}

// Without the hardening the same planted file is loaded: the test sees it.
TEST(dll_planting, the_planted_wintrust_is_loaded_by_a_program_that_imports_it) {
    sandbox box;
    const std::wstring dir = box.dir(L"elsewhere");
    const std::wstring exe = dir + L"\\plain.exe";
    ASSERT_TRUE(CopyFileW(build_file("helpers/wintrust_importer.exe").c_str(), exe.c_str(), FALSE));
    ASSERT_TRUE(CopyFileW(build_file("helpers/planted/wintrust.dll").c_str(),
                          (dir + L"\\wintrust.dll").c_str(), FALSE));
    {
        native_wintrust_for native(L"plain.exe");
        ASSERT_TRUE(native.set());
        EXPECT_EQ(torv_test::run_process(exe, L""), 0u);
    }
    EXPECT_TRUE(exists(dir + L"\\planted-wintrust-loaded")) << "the test's planting does not work";
}

// Delay-loaded functions work however the headers declare them, and the
// common controls, loaded from the system directory by name, still come
// from the side-by-side assembly that the manifest asks for (version 6).
TEST(dll_planting, delay_loaded_libraries_work_and_common_controls_are_version_6) {
    const std::wstring probe = build_file("helpers/common_controls_probe.exe");
    std::set<std::string> imports = static_imports(probe);
    for (const char* name : {"COMCTL32.DLL", "WINHTTP.DLL", "CRYPT32.DLL"})
        EXPECT_TRUE(imports.count(name) == 0) << name << ": delay-loaded, not imported";
    EXPECT_EQ(torv_test::run_process(probe, L""), 6u);
}
