// Reads a file's version block and icon as Windows shows them, for the
// branding test: one "key=value" line each on standard output (UTF-8).
//   brand_probe FILE.exe

// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <cstdio>
#include <string>
#include <vector>

#include "support/signature_check.h"

namespace {

// Converts in two passes, the first only to learn the length. Since -1 makes the count include the
// terminator, "abc" gives n = 4 and a string of 3; an empty value gives 1 and a failed conversion
// 0, and both print an empty value.
void print(const char* key, const std::wstring& value) {
    int n = WideCharToMultiByte(CP_UTF8, 0, value.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string text(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, value.c_str(), -1, &text[0], n, nullptr, nullptr);
    std::printf("%s=%s\n", key, text.c_str());
}

// The pointers that VerQueryValueW hands out point into block, so block must live until the last
// value is printed.
void print_versions(const std::wstring& path) {
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    std::vector<BYTE> block(size);
    if (size == 0 || !GetFileVersionInfoW(path.c_str(), 0, size, block.data())) {
        std::printf("version=none (%lu)\n", GetLastError());
        return;
    }
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    if (VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) && fixed)
        std::printf("fixed=%u.%u.%u.%u %u.%u.%u.%u\n", HIWORD(fixed->dwFileVersionMS),
                    LOWORD(fixed->dwFileVersionMS), HIWORD(fixed->dwFileVersionLS),
                    LOWORD(fixed->dwFileVersionLS), HIWORD(fixed->dwProductVersionMS),
                    LOWORD(fixed->dwProductVersionMS), HIWORD(fixed->dwProductVersionLS),
                    LOWORD(fixed->dwProductVersionLS));
    WORD* translation = nullptr;
    // The length is in bytes, and one entry of language and code page takes 4. Only the first
    // entry is used, so strings in further languages are not printed.
    if (!VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation),
                        &length) ||
        length < 4) {
        std::printf("translation=none\n");
        return;
    }
    wchar_t table[16];
    // Builds the name of the string table: 0x0409 and 0x04b0 give "040904b0", whose 8 characters
    // and terminator fit the 16.
    swprintf(table, 16, L"%04x%04x", translation[0], translation[1]);
    for (const char* key : {"ProductName", "CompanyName", "FileDescription", "FileVersion", "ProductVersion",
                            "LegalCopyright", "OriginalFilename", "InternalName"}) {
        std::wstring query =
            L"\\StringFileInfo\\" + std::wstring(table) + L"\\" + std::wstring(key, key + strlen(key));
        wchar_t* value = nullptr;
        if (VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void**>(&value), &length) && value)
            print(key, value);
        else
            std::printf("%s=(none)\n", key);
    }
}

// The size and the colour at the centre of an icon, as "WxH RRGGBB".
std::string describe(HICON icon) {
    ICONINFO info{};
    // On success the caller owns both bitmaps in info, which is why they are deleted below, while
    // the icon itself stays the caller's to destroy.
    if (icon == nullptr || !GetIconInfo(icon, &info)) return "none";
    BITMAP bitmap{};
    GetObjectW(info.hbmColor, sizeof bitmap, &bitmap);
    BITMAPINFO format{};
    format.bmiHeader.biSize = sizeof format.bmiHeader;
    format.bmiHeader.biWidth = bitmap.bmWidth;
    // A negative height asks for the rows from top to bottom. At 32 bits a pixel fills one DWORD
    // and rows have no padding, so the vector can be indexed directly.
    format.bmiHeader.biHeight = -bitmap.bmHeight;
    format.bmiHeader.biPlanes = 1;
    format.bmiHeader.biBitCount = 32;
    std::vector<DWORD> pixels(static_cast<size_t>(bitmap.bmWidth) * bitmap.bmHeight);
    HDC dc = GetDC(nullptr);
    GetDIBits(dc, info.hbmColor, 0, bitmap.bmHeight, pixels.data(), &format, DIB_RGB_COLORS);
    ReleaseDC(nullptr, dc);
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    char text[64];
    // For 32x32 this is 512 + 16 = 528, row 16 and column 16. When no size could be read the
    // vector is empty and black is reported. Masking off the top byte leaves RRGGBB.
    DWORD centre = pixels.empty() ? 0 : pixels[pixels.size() / 2 + bitmap.bmWidth / 2];
    std::snprintf(text, sizeof text, "%ldx%ld %06lx", bitmap.bmWidth, bitmap.bmHeight, centre & 0xFFFFFF);
    return text;
}

void print_icons(const std::wstring& path) {
    // Index -1 with no arrays extracts nothing and returns the number of icon groups.
    UINT count = ExtractIconExW(path.c_str(), -1, nullptr, nullptr, 0);
    std::printf("icon_groups=%u\n", count);
    // Start as null, so that an icon that is not extracted prints "none" and is not destroyed.
    HICON large = nullptr, small = nullptr;
    ExtractIconExW(path.c_str(), 0, &large, &small, 1);
    std::printf("large_icon=%s\n", describe(large).c_str());
    std::printf("small_icon=%s\n", describe(small).c_str());
    if (large) DestroyIcon(large);
    if (small) DestroyIcon(small);
    // The image that Windows picks for each size of the group.
    for (int size : {16, 32, 48, 128, 256}) {
        HICON icon = nullptr;
        UINT id = 0;
        PrivateExtractIconsW(path.c_str(), 0, size, size, &icon, &id, 1, 0);
        std::printf("icon_%d=%s\n", size, describe(icon).c_str());
        if (icon) DestroyIcon(icon);
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: brand_probe FILE.exe\n");
        return 2;
    }
    print_versions(argv[1]);
    print_icons(argv[1]);
    // The verification result is printed only; the exit code stays 0 whatever it says, and 2 means
    // wrong usage.
    std::printf("signature=0x%08lx\n", static_cast<unsigned long>(torv_test::verify_signature(argv[1])));
    return 0;
}
