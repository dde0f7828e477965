#pragma once

// Looks at the (virtual) screen the way a user would: screenshots taken by
// the X server's own tools (xwd and ImageMagick, started as Unix programs
// through Wine), and mouse input through SendInput, which Wine delivers like
// the pointer's own events.

#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace torv_test {

struct screenshot {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;

    bool valid() const { return width > 0 && rgb.size() == static_cast<size_t>(width) * height * 3; }
    COLORREF at(int x, int y) const {
        if (!valid() || x < 0 || y < 0 || x >= width || y >= height) return CLR_INVALID;
        const std::uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
        return RGB(p[0], p[1], p[2]);
    }
};

// Two colours within tolerance per channel.
inline bool near_colour(COLORREF a, COLORREF b, int tolerance = 24) {
    if (a == CLR_INVALID || b == CLR_INVALID) return false;
    return std::abs(GetRValue(a) - GetRValue(b)) <= tolerance &&
           std::abs(GetGValue(a) - GetGValue(b)) <= tolerance &&
           std::abs(GetBValue(a) - GetBValue(b)) <= tolerance;
}

// Waits up to timeout_ms for a file to appear (and removes it).
inline bool wait_for_file(const std::wstring& path, DWORD timeout_ms) {
    for (DWORD waited = 0; waited < timeout_ms; waited += 5) {
        if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
            DeleteFileW(path.c_str());
            return true;
        }
        Sleep(5);
    }
    return false;
}

// Starts a Unix shell command that ends by creating the file done (a Unix
// path); false when it could not be started. Wine gives no waitable handle
// for a Unix process, so its end is that file.
inline bool start_unix(const std::string& command, const std::string& done) {
    DeleteFileW(wine_path(done).c_str());
    std::string line = "/bin/sh -c \"" + command + "; touch " + done + "\"";
    std::vector<wchar_t> buffer(line.begin(), line.end());
    buffer.push_back(L'\0');
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(L"Z:\\bin\\sh", buffer.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi))
        return false;
    // Wine gives no handles for a Unix process, and may leave hThread as
    // whatever the call left there (seen: -11, which CloseHandle takes for
    // the standard output, so that the test's own output was lost): both
    // are closed only when the process came with a handle.
    if (pi.hProcess != nullptr && pi.hProcess != INVALID_HANDLE_VALUE) {
        CloseHandle(pi.hProcess);
        if (pi.hThread != nullptr && pi.hThread != INVALID_HANDLE_VALUE) CloseHandle(pi.hThread);
    }
    return true;
}

inline std::string unix_temp_name(const std::string& what) {
    static int serial = 0;
    return "/tmp/torv-ui-" + what + "-" + std::to_string(GetCurrentProcessId()) + "-" +
           std::to_string(++serial);
}

// Runs a Unix shell command and waits for it (up to timeout_ms).
inline bool run_unix(const std::string& command, DWORD timeout_ms = 20000) {
    const std::string done = unix_temp_name("done");
    return start_unix(command, done) && wait_for_file(wine_path(done), timeout_ms);
}

// The whole screen as the X server shows it; invalid when it could not be
// taken (retried once: a window closing meanwhile can spoil a capture).
inline screenshot take_screenshot() {
    screenshot shot;
    std::string file = "/tmp/torv-ui-shot-" + std::to_string(GetCurrentProcessId()) + ".rgb";
    std::wstring path = wine_path(file);
    for (int attempt = 0; attempt < 2 && !shot.valid(); ++attempt) {
        DeleteFileW(path.c_str());
        if (!run_unix("xwd -root -silent | convert xwd:- -depth 8 rgb:" + file)) continue;
        shot.width = GetSystemMetrics(SM_CXSCREEN);
        shot.height = GetSystemMetrics(SM_CYSCREEN);
        shot.rgb = read_file(path);
    }
    DeleteFileW(path.c_str());
    return shot;
}

// The screen the moment a top-level window first shows: a Unix watcher,
// started by the constructor, asks the X server about the window named
// name until it is mapped, and then takes the screen at once (also saved
// as a PNG picture, when png is given, for a person to look at).
class screenshot_at_mapping {
public:
    explicit screenshot_at_mapping(const std::string& name, const std::string& png = "") {
        const std::string armed = unix_temp_name("armed");
        file = unix_temp_name("mapped") + ".rgb";
        done = unix_temp_name("done");
        // Bounded: about ten seconds of asking.
        std::string command =
            "touch " + armed + "; i=0; while [ $i -lt 3000 ]; do xwininfo -name '" + name +
            "' 2>/dev/null | grep -q IsViewable && break; i=$((i+1)); done; xwd -root -silent > " + file +
            ".xwd; convert xwd:" + file + ".xwd -depth 8 rgb:" + file;
        if (!png.empty()) command += "; convert xwd:" + file + ".xwd " + png;
        command += "; rm -f " + file + ".xwd";
        started = start_unix(command, done) && wait_for_file(wine_path(armed), 10000);
    }
    // Whether the watcher is asking.
    bool armed() const { return started; }
    // The screen it took; invalid when it took none within timeout_ms.
    screenshot take(DWORD timeout_ms = 20000) {
        screenshot shot;
        if (!started || !wait_for_file(wine_path(done), timeout_ms)) return shot;
        std::wstring path = wine_path(file);
        shot.width = GetSystemMetrics(SM_CXSCREEN);
        shot.height = GetSystemMetrics(SM_CYSCREEN);
        shot.rgb = read_file(path);
        DeleteFileW(path.c_str());
        return shot;
    }

private:
    std::string file, done;
    bool started = false;
};

// Also saves the screen as a PNG picture (for a person to look at).
inline bool save_screenshot_png(const std::string& unix_path) {
    return run_unix("xwd -root -silent | convert xwd:- " + unix_path);
}

inline void send_mouse(DWORD flags, int x = 0, int y = 0) {
    INPUT input{};
    input.type = INPUT_MOUSE;
    input.mi.dwFlags = flags;
    if (flags & MOUSEEVENTF_ABSOLUTE) {
        input.mi.dx = (x * 65536 + GetSystemMetrics(SM_CXSCREEN) / 2) / GetSystemMetrics(SM_CXSCREEN);
        input.mi.dy = (y * 65536 + GetSystemMetrics(SM_CYSCREEN) / 2) / GetSystemMetrics(SM_CYSCREEN);
    }
    SendInput(1, &input, sizeof(input));
    Sleep(30);
}

inline void move_mouse(int x, int y) { send_mouse(MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE, x, y); }

// Press at one point, move in steps, release at another (a click when both
// are the same).
inline void drag_mouse(int from_x, int from_y, int to_x, int to_y, int steps = 8) {
    move_mouse(from_x, from_y);
    send_mouse(MOUSEEVENTF_LEFTDOWN);
    for (int i = 1; i <= steps; ++i)
        move_mouse(from_x + (to_x - from_x) * i / steps, from_y + (to_y - from_y) * i / steps);
    send_mouse(MOUSEEVENTF_LEFTUP);
    Sleep(100);
}

inline void click_mouse(int x, int y) { drag_mouse(x, y, x, y, 1); }

}  // namespace torv_test
