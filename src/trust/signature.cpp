#include "trust/signature.h"

// clang-format off
#include <windows.h>
#include <softpub.h>
#include <wintrust.h>
// clang-format on

#include <wincrypt.h>

namespace torv {
namespace {

// Written and read by the main thread only.
HANDLE preparation = nullptr;
bool prepared = false;

DWORD WINAPI open_root_store(void*) {
    HCERTSTORE store = CertOpenSystemStoreW(0, L"Root");
    if (store != nullptr) CertCloseStore(store, 0);
    return 0;
}

}  // namespace

void prepare_signature_checks() {
    if (prepared) return;
    prepared = true;
    preparation = CreateThread(nullptr, 0, &open_root_store, nullptr, 0, nullptr);
}

void finish_signature_preparation() {
    if (preparation == nullptr) return;
    WaitForSingleObject(preparation, INFINITE);
    CloseHandle(preparation);
    preparation = nullptr;
}

bool verify_file_signature(const wchar_t* path) { return signature_status(path, nullptr) == 0; }

long signature_status(const wchar_t* path, HANDLE held) {
    // Not alongside the store's first opening: the check waits for it.
    finish_signature_preparation();
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;

    WINTRUST_FILE_INFO file{};
    file.cbStruct = 16;
    file.pcwszFilePath = path;
    file.hFile = held;
    file.pgKnownSubject = nullptr;

    WINTRUST_DATA data{};
    data.cbStruct = 48;
    data.pPolicyCallbackData = nullptr;
    data.pSIPClientData = nullptr;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = 0;
    data.hWVTStateData = nullptr;
    data.pwszURLReference = nullptr;
    data.dwProvFlags = WTD_SAFER_FLAG;
    data.dwUIContext = 0;

    return WinVerifyTrust(nullptr, &action, &data);
}

Handle hold_against_writing(const wchar_t* path) {
    if (path == nullptr) return Handle();
    return Handle(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
}

trusted_file::trusted_file(const wchar_t* path) : hold(hold_against_writing(path)) {
    // Checked only once held: a file that can still change is not worth checking.
    if (hold.valid()) signature_valid = verify_file_signature(path);
}

}  // namespace torv
