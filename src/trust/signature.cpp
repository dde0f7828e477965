#include "trust/signature.h"

// clang-format off
#include <windows.h>
#include <softpub.h>
#include <wintrust.h>
// clang-format on

#include <wincrypt.h>

#include <vector>

#include "bytes/pe_image.h"
#include "files/file_source.h"
#include "trace/trace.h"

namespace torv {
namespace {

// Set once by require_signer_of, on the main thread, before any file is
// checked against it.
bool signer_required = false;
bool required_known = false;
sha256_digest required_signer{};

}  // namespace

bool verify_file_signature(const wchar_t* path) { return signature_status(path, nullptr) == 0; }

long signature_status(const wchar_t* path, HANDLE held) {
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

namespace {

// The PKCS#7 signature of a PE32 file: the first certificate of its table,
// cut to the length that its DER encoding gives (the table may carry more
// after it). Empty when there is none.
std::vector<BYTE> embedded_signature(HANDLE file) {
    try {
        // Borrowed: the caller's hold stays open.
        file_source image(Handle(file, true), L"the signed file");
        pe::certificate_table table;
        if (!pe::find_certificate_table(image, table) || table.size < 16) return {};
        std::uint8_t head[16];
        image.read(table.offset, head, sizeof(head));
        const std::uint32_t certificate = pe::get_u32(head);
        if (certificate < 16 || certificate > table.size) return {};
        // The DER length of the outer SEQUENCE.
        const std::uint8_t* der = head + 8;
        if (der[0] != 0x30) return {};
        std::uint32_t length = 0, header_bytes = 0;
        if (der[1] < 0x80) {
            length = der[1];
            header_bytes = 2;
        } else if (der[1] >= 0x81 && der[1] <= 0x83) {
            header_bytes = 2 + (der[1] - 0x80);
            for (std::uint32_t i = 2; i < header_bytes; ++i) length = (length << 8) | der[i];
        } else {
            return {};
        }
        if (header_bytes + length > certificate - 8) return {};
        std::vector<BYTE> bytes(header_bytes + length);
        image.read(static_cast<std::uint64_t>(table.offset) + 8, bytes.data(), bytes.size());
        return bytes;
    } catch (const byte_error&) {
        return {};
    }
}

}  // namespace

bool signer_thumbprint(HANDLE file, sha256_digest& thumbprint) {
    std::vector<BYTE> signature = embedded_signature(file);
    if (signature.empty()) return false;
    CERT_BLOB blob{static_cast<DWORD>(signature.size()), signature.data()};
    DWORD encoding = 0, content = 0, format = 0;
    HCERTSTORE store = nullptr;
    HCRYPTMSG message = nullptr;
    if (!CryptQueryObject(CERT_QUERY_OBJECT_BLOB, &blob, CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED,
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

void require_signer_of(HANDLE file) {
    sha256_digest own{};
    bool known = file != nullptr && signer_thumbprint(file, own);
    // A second call can only keep what was asked first, or make it stricter.
    if (signer_required && (!required_known || !known || own != required_signer)) {
        required_known = false;
        return;
    }
    signer_required = true;
    required_known = known;
    required_signer = own;
}

trusted_file::trusted_file(Handle held, const wchar_t* path) : hold(std::move(held)) {
    // Checked only once held, and through the hold: a file that can still
    // change is not worth checking, and a path looked up again may name
    // another file by then.
    if (hold.valid()) signature_valid = signature_status(path, hold.get()) == 0;
    if (!signature_valid || !signer_required) return;
    sha256_digest signer{};
    if (!required_known || !signer_thumbprint(hold.get(), signer) || signer != required_signer) {
        signature_valid = false;
        wrong_signer = true;
        write_trace(L"Not signed by the package's own signer: refused");
        write_trace(path);
    }
}

}  // namespace torv
