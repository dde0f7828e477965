/*
 * Converts between UTF-8 and UTF-16 by asking Windows for the size, then filling a string, and
 * builds error texts on top.
 */
#include "text/utf8_text.h"

namespace torv {

std::string system_text(DWORD code) {
    std::string text = to_utf8(system_message_text(code).c_str());
    // Code 5 on an English system: "Access is denied." plus its line end becomes "Access is
    // denied. (5)".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text + " (" + std::to_string(code) + ")";
}

std::wstring to_utf16(const std::string& utf8) {
    if (utf8.empty()) return std::wstring();
    // With an explicit length no closing NUL is counted, so n is exactly the result's size.
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring result(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &result[0], n);
    return result;
}

std::string to_utf8(const wchar_t* text) {
    if (text == nullptr || *text == 0) return std::string();
    // Length -1 makes the count include the closing NUL: "ab" gives 3, and the resize below cuts
    // it to 2.
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &result[0], n, nullptr, nullptr);
    result.resize(static_cast<std::size_t>(n) - 1);
    return result;
}

std::wstring system_message_text(std::uint32_t code) {
    wchar_t* text = nullptr;
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM, nullptr,
        code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (n == 0 || text == nullptr) return L"Unknown";
    std::wstring result(text, n);
    // FormatMessageW allocated this buffer, so it is freed once copied.
    LocalFree(text);
    return result;
}

}  // namespace torv
