#pragma once

// What the window tests share: packages with a splash picture, the meta
// description read from them, and scenarios run in a process of their own
// (the progress object is one per process, and its canceled flag never
// clears).

#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "options/options.h"
#include "package/meta_data.h"
#include "package/storage_writer.h"
#include "support/png.h"
#include "support/screen.h"
#include "support/test_support.h"
#include "support/zip_builder.h"

namespace torv_test {

using bytes = std::vector<std::uint8_t>;

// The test splash: 600 x 400, red above y 250, light below, a green square
// at (40, 40)-(80, 80) to show where the picture's corner is.
constexpr COLORREF splash_red = RGB(200, 40, 40);
constexpr COLORREF splash_light = RGB(230, 230, 200);
constexpr COLORREF splash_green = RGB(30, 170, 60);

inline bytes test_splash() {
    return make_png(600, 400, [](int x, int y) {
        if (x >= 40 && x < 80 && y >= 40 && y < 80) return rgba{30, 170, 60, 255};
        return y < 250 ? rgba{200, 40, 40, 255} : rgba{230, 230, 200, 255};
    });
}

// The rectangles of the test meta description, in the picture's pixels.
constexpr RECT message_rect{20, 290, 420, 320};   // x 20, y 290, w 400, h 30
constexpr RECT progress_rect{20, 350, 580, 366};  // x 20, y 350, w 560, h 16

inline std::string test_meta_xml(const std::string& splash_name = "splash.png",
                                 const std::string& more = "") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<meta>\n  <splash>" + splash_name +
           "</splash>\n  <message x=\"20\" y=\"290\" w=\"400\" h=\"30\"/>\n"
           "  <progress x=\"20\" y=\"350\" w=\"560\" h=\"16\"/>\n" +
           more + "</meta>\n";
}

inline bytes to_bytes(const std::string& text) { return bytes(text.begin(), text.end()); }

// A content archive holding the given files (stored).
inline bytes content_zip(const std::vector<std::pair<std::string, bytes>>& files) {
    zip_builder builder;
    for (const auto& [name, data] : files) builder.add(name, std::string(data.begin(), data.end()));
    return builder.build();
}

inline bytes signed_stub() { return read_file(wine_path(TORV_SIGNED_STUB)); }

// The stub with meta.xml and the content archive in its storage, written
// as the stub reads it (torv-pack would refuse a broken archive).
inline bool write_package(const std::wstring& path, const std::string& meta_xml, const bytes& content,
                          const bytes& stub = signed_stub()) {
    std::vector<torv::storage::input_entry> entries{{u"meta.xml", to_bytes(meta_xml)}};
    if (!content.empty()) entries.push_back({u"content.zip", content});
    std::string error;
    bytes payload = torv::storage::compose_payload(entries, error);
    bytes packed = torv::storage::pack(stub, payload, error);
    return !packed.empty() && write_file(path, packed.data(), packed.size());
}

// A meta description read as the program reads it, from a package that this
// process names with the option "meta-file".
inline std::unique_ptr<torv::meta_data> load_meta(const std::string& meta_xml, const bytes& content) {
    static std::wstring path = [] {
        std::wstring p = temp_directory() + L"torv-ui-" + std::to_wstring(GetCurrentProcessId()) + L".exe";
        torv::set_predefined_option(L"meta-file", p.c_str());
        return p;
    }();
    if (!write_package(path, meta_xml, content)) return nullptr;
    auto meta = std::make_unique<torv::meta_data>();
    bool ok = meta->read_config();
    DeleteFileW(path.c_str());
    return ok ? std::move(meta) : nullptr;
}

// A nested archive of many entries, so that the window stays up for a while,
// each posting a new bar position to it; with the marker and a setup.exe to
// start (the signed stub without a storage: a plug-in run without plug-ins,
// exit 0).
inline bytes filler_archive(const std::string& marker, int entries) {
    zip_builder builder;
    bytes setup = read_file(wine_path(TORV_SIGNED_STUB));
    builder.add("setup.exe", std::string(setup.begin(), setup.end()));
    builder.add(marker, "marker");
    for (int i = 0; i < entries; ++i)
        builder.add("filler/part-" + std::to_string(i) + ".txt", std::string(1024, 'x'));
    return builder.build();
}

// A package packed by torv-pack from stub, meta.xml and a content archive,
// in the temporary directory as name; empty when packing failed.
inline std::wstring pack_package(const std::wstring& stub, const std::string& meta_xml, const bytes& content,
                                 const std::wstring& name) {
    std::wstring dir = temp_directory();
    std::wstring meta = dir + name + L"-meta.xml", zip = dir + name + L"-content.zip";
    std::wstring package = dir + name + L".exe";
    if (!write_file(meta, meta_xml.data(), meta_xml.size()) ||
        !write_file(zip, content.data(), content.size()))
        return L"";
    std::wstring args = L"pack --stub \"" + stub + L"\" --meta \"" + meta + L"\" --content \"" + zip +
                        L"\" -o \"" + package + L"\"";
    DWORD code = run_process(wine_path(TORV_PACK_EXE), args);
    DeleteFileW(meta.c_str());
    DeleteFileW(zip.c_str());
    return code == 0 ? package : L"";
}

// The window's rectangle on the screen.
inline RECT screen_rect(HWND window) {
    RECT r{};
    GetWindowRect(window, &r);
    return r;
}

// A child's rectangle in its parent's client coordinates.
inline RECT child_rect(HWND parent, HWND child) {
    RECT r = screen_rect(child);
    MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

// Runs the scenario window_scenario.DISABLED_<name> of this test program in
// a new process; its result is the scenario's (0 when every check held).
inline void run_scenario(const std::string& name) {
    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring arguments = L"--gtest_also_run_disabled_tests --gtest_filter=window_scenario.DISABLED_" +
                             std::wstring(name.begin(), name.end());
    EXPECT_EQ(run_process(exe, arguments, 120000), 0u) << "scenario " << name;
}

}  // namespace torv_test
