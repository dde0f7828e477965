#include "trust/signature.h"

// clang-format off
#include <windows.h>
#include <softpub.h>
#include <wintrust.h>
// clang-format on

#include <wincrypt.h>

#include <vector>

#include "bus/log/trace.h"

namespace torv {
namespace {

// Set once by require_signer_of, on the main thread, before any file is
// checked against it.
bool signer_required = false;
bool required_known = false;
sha256_digest required_signer{};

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

bool signer_thumbprint(const wchar_t* path, sha256_digest& thumbprint) {
    DWORD encoding = 0, content = 0, format = 0;
    HCERTSTORE store = nullptr;
    HCRYPTMSG message = nullptr;
    if (path == nullptr ||
        !CryptQueryObject(CERT_QUERY_OBJECT_FILE, path, CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                          CERT_QUERY_FORMAT_FLAG_BINARY, 0, &encoding, &content, &format, &store, &message,
                          nullptr))
        return false;
    bool found = false;
    DWORD size = 0;
    if (CryptMsgGetParam(message, CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size) && size != 0) {
        std::vector<BYTE> info(size);
        if (CryptMsgGetParam(message, CMSG_SIGNER_INFO_PARAM, 0, info.data(), &size)) {
            const auto* signer = reinterpret_cast<const CMSG_SIGNER_INFO*>(info.data());
            CERT_INFO id{};
            id.Issuer = signer->Issuer;
            id.SerialNumber = signer->SerialNumber;
            PCCERT_CONTEXT certificate = CertFindCertificateInStore(
                store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CERT_FIND_SUBJECT_CERT, &id, nullptr);
            if (certificate != nullptr) {
                thumbprint = sha256_of(certificate->pbCertEncoded, certificate->cbCertEncoded);
                CertFreeCertificateContext(certificate);
                found = true;
            }
        }
    }
    CryptMsgClose(message);
    CertCloseStore(store, 0);
    return found;
}

void require_signer_of(const wchar_t* path) {
    sha256_digest own{};
    bool known = signer_thumbprint(path, own);
    // A second call can only keep what was asked first, or make it stricter.
    if (signer_required && (!required_known || !known || own != required_signer)) {
        required_known = false;
        return;
    }
    signer_required = true;
    required_known = known;
    required_signer = own;
}

trusted_file::trusted_file(const wchar_t* path) : hold(hold_against_writing(path)) {
    // Checked only once held: a file that can still change is not worth checking.
    if (hold.valid()) signature_valid = verify_file_signature(path);
    if (!signature_valid || !signer_required) return;
    sha256_digest signer{};
    if (!required_known || !signer_thumbprint(path, signer) || signer != required_signer) {
        signature_valid = false;
        wrong_signer = true;
        write_trace(L"Not signed by the package's own signer: refused");
        write_trace(path);
    }
}

}  // namespace torv
