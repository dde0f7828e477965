// The bar of a real package while it unpacks, read from its window by
// another process as often as the window answers: it moves while one large
// file is written, keeps one range over every nested archive, never moves
// back, and stands at its end when the unpacking ends.

#include <gtest/gtest.h>

// clang-format off
#include <windows.h>
#include <commctrl.h>
#include <tlhelp32.h>
// clang-format on

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "interfaces/progress.h"
#include "interfaces/progress_meter.h"
#include "options/options.h"
#include "package/archive_files.h"
#include "package/meta_data.h"
#include "ui_support.h"

using namespace torv_test;

namespace {

const char marker_name[] = "bar-test.marker";

// A file of size bytes (not all alike, so that nothing could skip them).
bool write_large_file(const std::wstring& path, std::uint64_t size) {
    HANDLE file =
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    std::vector<std::uint8_t> block(1u << 20);
    bool ok = true;
    for (std::uint64_t done = 0; ok && done < size; done += block.size()) {
        for (std::size_t i = 0; i < block.size(); i += 4096) block[i] = static_cast<std::uint8_t>(done >> 20);
        DWORD n = static_cast<DWORD>(std::min<std::uint64_t>(block.size(), size - done)), wrote = 0;
        ok = WriteFile(file, block.data(), n, &wrote, nullptr) && wrote == n;
    }
    CloseHandle(file);
    return ok;
}

std::uint64_t size_on_disk(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
    return (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
}

void remove_folder(const std::wstring& path) {
    for (const std::wstring& name : directory_listing(path)) {
        if (name == L"." || name == L"..") continue;
        std::wstring child = path + L"\\" + name;
        if (GetFileAttributesW(child.c_str()) & FILE_ATTRIBUTE_DIRECTORY)
            remove_folder(child);
        else
            DeleteFileW(child.c_str());
    }
    RemoveDirectoryW(path.c_str());
}

struct nested_folder {
    std::string zip_name;
    std::vector<std::pair<std::string, std::uint64_t>> files;  // large files and their sizes
    bool with_setup;
};

// A package packed by torv-pack from folders: the splash in the content
// folder, each nested folder a stored nested archive (--nest), as a maker
// packs one; options are added to torv-pack's command line (--solid).
std::wstring pack_from_folders(const std::wstring& name, const std::vector<nested_folder>& nested,
                               const std::wstring& options = L"") {
    const std::wstring root = temp_directory() + name;
    remove_folder(root);
    CreateDirectoryW(root.c_str(), nullptr);
    const std::wstring content = root + L"\\content";
    CreateDirectoryW(content.c_str(), nullptr);
    const bytes splash = test_splash();
    std::string meta =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<meta>\n  <title>Bar test</title>\n"
        "  <marker>" +
        std::string(marker_name) +
        "</marker>\n  <splash>splash.png</splash>\n"
        "  <message x=\"20\" y=\"290\" w=\"400\" h=\"30\"/>\n"
        "  <progress x=\"20\" y=\"350\" w=\"560\" h=\"16\"/>\n</meta>\n";
    if (!write_file(content + L"\\splash.png", splash.data(), splash.size()) ||
        !write_file(root + L"\\meta.xml", meta.data(), meta.size()))
        return L"";
    std::wstring nests;
    for (const nested_folder& n : nested) {
        std::wstring folder = root + L"\\" + std::wstring(n.zip_name.begin(), n.zip_name.end() - 4);
        CreateDirectoryW(folder.c_str(), nullptr);
        if (n.with_setup) {
            const bytes setup = signed_stub();
            if (!write_file(folder + L"\\setup.exe", setup.data(), setup.size()) ||
                !write_file(folder + L"\\" + std::wstring(marker_name, marker_name + sizeof marker_name - 1),
                            "m", 1))
                return L"";
        }
        for (const auto& [file, size] : n.files)
            if (!write_large_file(folder + L"\\" + std::wstring(file.begin(), file.end()), size)) return L"";
        nests += L" --nest " + std::wstring(n.zip_name.begin(), n.zip_name.end()) + L"=\"" + folder + L"\"";
    }
    const std::wstring package = temp_directory() + name + L".exe";
    DWORD code = run_process(wine_path(TORV_PACK_EXE),
                             L"pack --stub \"" + wine_path(TORV_SIGNED_STUB) + L"\" --meta \"" + root +
                                 L"\\meta.xml\" --content \"" + content + L"\"" + nests + options +
                                 L" -o \"" + package + L"\"",
                             180000);
    remove_folder(root);
    return code == 0 ? package : L"";
}

struct find_context {
    DWORD process;
    HWND window;
};

BOOL CALLBACK find_bar_window(HWND window, LPARAM context) {
    auto* find = reinterpret_cast<find_context*>(context);
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    if (process != find->process || !IsWindowVisible(window) || GetDlgItem(window, 1003) == nullptr)
        return TRUE;
    find->window = window;
    return FALSE;
}

// Suspends (or resumes) every thread of the process: the screen then keeps
// what the window last drew while it is captured.
void hold_threads(DWORD process, bool hold) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != process) continue;
        HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID);
        if (thread == nullptr) continue;
        if (hold)
            SuspendThread(thread);
        else
            ResumeThread(thread);
        CloseHandle(thread);
    }
    CloseHandle(snapshot);
}

// The working directories in the temporary directories (the user's, and the
// system's, where an elevated run works).
std::vector<std::wstring> braced_entries() {
    wchar_t windows[MAX_PATH];
    GetWindowsDirectoryW(windows, MAX_PATH);
    std::vector<std::wstring> found;
    for (const std::wstring& dir : {temp_directory(), std::wstring(windows) + L"\\temp\\"})
        for (const std::wstring& name : directory_listing(dir))
            if (!name.empty() && name[0] == L'{') found.push_back(dir + name);
    return found;
}

std::wstring new_entry(const std::vector<std::wstring>& before) {
    for (const std::wstring& path : braced_entries()) {
        bool known = false;
        for (const std::wstring& b : before) known = known || b == path;
        if (!known) return path;
    }
    return L"";
}

double now_ms() {
    LARGE_INTEGER count, frequency;
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    return 1000.0 * static_cast<double>(count.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// The bar as read from the window, and the large files as seen on disk,
// each with the time it was read.
struct bar_reading {
    double at;
    int position, range;
};
struct disk_reading {
    double at;
    std::uint64_t first, last;  // bytes on disk of the first and the last large file
};
struct watched {
    std::vector<bar_reading> bar;
    std::vector<disk_reading> disk;
    DWORD code = ~0u;

    // The positions read while a file was partly on disk: after a look that
    // found part of it, before the last look that did.
    std::vector<int> positions_while(std::uint64_t disk_reading::*file, std::uint64_t size) const {
        double from = -1, to = -1;
        for (const disk_reading& d : disk)
            if (d.*file > 0 && d.*file < size) {
                if (from < 0) from = d.at;
                to = d.at;
            }
        std::vector<int> found;
        for (const bar_reading& b : bar)
            if (b.at > from && b.at < to) found.push_back(b.position);
        return found;
    }
};

}  // namespace

TEST(bar_bytes, moves_inside_a_large_file) { run_scenario("bar_one_large_file"); }

TEST(bar_bytes, moves_inside_a_large_file_of_a_solid_archive) { run_scenario("bar_solid_large_file"); }

TEST(bar_bytes, one_range_over_nested_archives) { run_scenario("bar_two_nested_archives"); }

TEST(bar_bytes, at_its_end_when_the_unpacking_ends) { run_scenario("bar_at_its_end"); }

// Runs the package and reads its bar until the window goes, as fast as the
// window answers (on a thread that does nothing else, so that the last
// position is read before the window is destroyed), while this thread looks
// at the files on disk; the screen is captured once, every thread of the
// run held, when the bar has passed nine tenths.
watched watch_package(const std::wstring& package, const std::string& first_file,
                      const std::string& last_file, const std::string& shot) {
    watched seen;
    const std::vector<std::wstring> before = braced_entries();
    PROCESS_INFORMATION pi;
    if (!start_process(package, L"", pi)) return seen;
    find_context find{pi.dwProcessId, nullptr};
    for (int waited = 0; waited < 60000 && find.window == nullptr; waited += 2) {
        EnumWindows(&find_bar_window, reinterpret_cast<LPARAM>(&find));
        if (find.window == nullptr && WaitForSingleObject(pi.hProcess, 2) != WAIT_TIMEOUT) break;
    }
    HWND bar = find.window != nullptr ? GetDlgItem(find.window, 1003) : nullptr;
    std::atomic<bool> reading{bar != nullptr};
    std::thread reader([&] {
        bool captured = false;
        for (unsigned n = 0; reading; ++n) {
            // The range is read now and then (-1 in between), the position
            // every time.
            DWORD_PTR position = 0, range = ~DWORD_PTR{0};
            if ((n % 8 == 0 &&
                 !SendMessageTimeoutW(bar, PBM_GETRANGE, FALSE, 0, SMTO_ABORTIFHUNG, 2000, &range)) ||
                !SendMessageTimeoutW(bar, PBM_GETPOS, 0, 0, SMTO_ABORTIFHUNG, 2000, &position))
                break;
            seen.bar.push_back({now_ms(), static_cast<int>(position), static_cast<int>(range)});
            if (!captured && position * 10 >= torv::progress_meter::range * 9) {
                captured = true;
                hold_threads(pi.dwProcessId, true);
                Sleep(100);
                save_screenshot_png(std::string(TORV_TEST_BINARY_DIR) + "/" + shot);
                hold_threads(pi.dwProcessId, false);
            }
        }
        reading = false;
    });
    std::wstring work;
    while (reading) {
        if (work.empty()) work = new_entry(before);
        if (!work.empty())
            seen.disk.push_back(
                {now_ms(), size_on_disk(work + L"\\" + std::wstring(first_file.begin(), first_file.end())),
                 size_on_disk(work + L"\\" + std::wstring(last_file.begin(), last_file.end()))});
        Sleep(1);
    }
    reader.join();
    seen.code = finish_process(pi, 60000);
    std::printf("%u readings of the bar, %u of the disk; last position %d of %d\n",
                static_cast<unsigned>(seen.bar.size()), static_cast<unsigned>(seen.disk.size()),
                seen.bar.empty() ? -1 : seen.bar.back().position,
                seen.bar.empty() ? -1 : seen.bar.back().range);
    return seen;
}

// From the unpacking's start (the window shows the control's default range
// until then, at 0) every reading has the one fixed range.
bool one_range(const std::vector<bar_reading>& bar) {
    std::size_t i = 0;
    while (i < bar.size() && bar[i].range != torv::progress_meter::range && bar[i].position == 0) ++i;
    for (; i < bar.size(); ++i)
        if (bar[i].range != -1 && bar[i].range != torv::progress_meter::range) return false;
    return true;
}

bool ascending(const std::vector<bar_reading>& bar) {
    for (std::size_t i = 1; i < bar.size(); ++i)
        if (bar[i].position < bar[i - 1].position) return false;
    return true;
}

// Packs the folders, runs and watches the package (watch_package), and
// checks what holds for every run: it ends well, and its bar keeps one
// range and never moves back (never restarts).
watched watch_new_package(const std::wstring& name, const std::vector<nested_folder>& nested,
                          const std::string& first_file, const std::string& last_file,
                          const std::string& shot, const std::wstring& options = L"") {
    watched seen;
    const std::wstring package = pack_from_folders(name, nested, options);
    EXPECT_FALSE(package.empty()) << "torv-pack failed";
    if (package.empty()) return seen;
    seen = watch_package(package, first_file, last_file, shot);
    DeleteFileW(package.c_str());
    EXPECT_EQ(seen.code, 0u) << "the run did not end well";
    EXPECT_GE(seen.bar.size(), 10u);
    EXPECT_TRUE(one_range(seen.bar));
    EXPECT_TRUE(ascending(seen.bar));
    return seen;
}

// The bar of a package with setup.exe and one large file: read many times
// while the file was written, at many positions.
void check_moves_inside_a_large_file(const std::wstring& name, const std::string& shot,
                                     const std::wstring& options) {
    const std::uint64_t large = 150u << 20;
    watched seen = watch_new_package(name, {{"payload.zip", {{"large.bin", large}}, true}}, "large.bin",
                                     "large.bin", shot, options);
    ASSERT_FALSE(seen.bar.empty());
    // Read many times while large.bin was written, at many positions.
    std::vector<int> inside = seen.positions_while(&disk_reading::first, large);
    std::vector<int> distinct;
    for (int p : inside)
        if (distinct.empty() || distinct.back() != p) distinct.push_back(p);
    EXPECT_GE(distinct.size(), 10u);
    if (!distinct.empty()) {
        EXPECT_LT(distinct.front(), torv::progress_meter::range / 4);
        EXPECT_GT(distinct.back(), torv::progress_meter::range * 3 / 4);
    }
    // The window goes as soon as the bar is at its end, which a reader in
    // another process sees only now and then (bar_at_its_end shows it).
    EXPECT_GE(seen.bar.back().position, torv::progress_meter::range * 3 / 4);
}

TEST(window_scenario, DISABLED_bar_one_large_file) {
    check_moves_inside_a_large_file(L"torv-bar-one", "ui-bar-one.png", L"");
}

// The same through a solid nested archive, which is unpacked in one pass.
TEST(window_scenario, DISABLED_bar_solid_large_file) {
    check_moves_inside_a_large_file(L"torv-bar-solid", "ui-bar-solid.png", L" --solid");
}

TEST(window_scenario, DISABLED_bar_two_nested_archives) {
    const std::uint64_t first = 60u << 20, second = 40u << 20;
    watched seen = watch_new_package(
        L"torv-bar-two",
        {{"payload.zip", {{"first.bin", first}}, true}, {"second.zip", {{"second.bin", second}}, false}},
        "first.bin", "second.bin", "ui-bar-two.png");
    ASSERT_FALSE(seen.bar.empty());
    // The second archive goes on from where the first ended, at its share
    // of the bytes (60 of 100 MB), the bar a step or a pause behind the disk.
    std::vector<int> in_first = seen.positions_while(&disk_reading::first, first);
    std::vector<int> in_second = seen.positions_while(&disk_reading::last, second);
    EXPECT_GE(in_first.size(), 5u);
    EXPECT_GE(in_second.size(), 5u);
    for (int p : in_first) EXPECT_LE(p, torv::progress_meter::range * 62 / 100);
    for (int p : in_second) EXPECT_GE(p, torv::progress_meter::range / 2);
    EXPECT_GE(seen.bar.back().position, torv::progress_meter::range * 3 / 4);
}

// The run's own window, in this process: when the nested-archive step
// returns, the bar is at its end, and the screen shows it filled.
TEST(window_scenario, DISABLED_bar_at_its_end) {
    const std::uint64_t large = 150u << 20;
    const std::wstring package =
        pack_from_folders(L"torv-bar-end", {{"payload.zip", {{"large.bin", large}}, true}});
    ASSERT_FALSE(package.empty()) << "torv-pack failed";
    // The meta description holds the package open while it lives.
    [&] {
        torv::set_predefined_option(L"meta-file", package.c_str());
        torv::meta_data meta;
        ASSERT_TRUE(meta.read_config());
        torv::progress* window = torv::get_progress();
        window->start(&meta);
        HWND dialog = window->window();
        ASSERT_NE(dialog, nullptr);
        HWND bar = GetDlgItem(dialog, 1003);
        torv::nested_archive_context context(&meta, window);
        torv::unpack_nested_archives(meta.root(), context);
        EXPECT_FALSE(context.failed);
        EXPECT_FALSE(context.canceled);
        const std::wstring target = meta.working_directory();
        EXPECT_EQ(size_on_disk(target + L"\\large.bin"), large);
        // The last position is posted: the window takes it within moments.
        LRESULT position = 0;
        for (int waited = 0; waited < 3000 && position != torv::progress_meter::range; waited += 10) {
            position = SendMessageW(bar, PBM_GETPOS, 0, 0);
            if (position != torv::progress_meter::range) Sleep(10);
        }
        EXPECT_EQ(position, torv::progress_meter::range);
        EXPECT_EQ(SendMessageW(bar, PBM_GETRANGE, FALSE, 0), torv::progress_meter::range);
        Sleep(300);  // painted
        screenshot shot = take_screenshot();
        ASSERT_TRUE(shot.valid());
        save_screenshot_png(std::string(TORV_TEST_BINARY_DIR) + "/ui-bar-end.png");
        // Filled to its right end with the colour of its left end.
        const RECT r = screen_rect(bar);
        const int middle = (r.top + r.bottom) / 2;
        const COLORREF left = shot.at(r.left + 4, middle), right = shot.at(r.right - 4, middle);
        EXPECT_TRUE(near_colour(left, right)) << std::hex << left << " " << right;
        EXPECT_FALSE(near_colour(right, RGB(255, 255, 255))) << "the bar's right end is empty";
        window->stop();
        meta.made_working_directory().take_directory();
        remove_folder(target);
    }();
    EXPECT_TRUE(DeleteFileW(package.c_str()));
}
