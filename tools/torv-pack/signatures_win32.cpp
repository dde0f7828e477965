// The Windows build's check: WinVerifyTrust on a scratch copy says whether
// the signature matches the bytes (results about the chain alone are not
// held against the file), CryptQueryObject names the signer.

// clang-format off
#include <windows.h>
#include <softpub.h>
#include <wintrust.h>
// clang-format on

#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "files.h"
#include "signatures.h"

namespace torv_pack {

bool table_signer(const std::uint8_t* table, std::size_t n, torv::sha256_digest& signer) {
    std::size_t offset = 0, length = 0;
    if (!pkcs7_in_table(table, n, offset, length)) return false;
    // The blob's pointer is not const, hence the cast. length is the exact DER size, so padding
    // after the object stays out of the blob.
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(length), const_cast<BYTE*>(table + offset)};
    DWORD encoding = 0, content = 0, format = 0;
    HCERTSTORE store = nullptr;
    HCRYPTMSG message = nullptr;
    if (!CryptQueryObject(CERT_QUERY_OBJECT_BLOB, &blob, CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED,
                          CERT_QUERY_FORMAT_FLAG_BINARY, 0, &encoding, &content, &format, &store, &message,
                          nullptr))
        return false;
    bool found = false;
    DWORD size = 0;
    // The first call asks for the size, the second fills the buffer. info must outlive the use of
    // id, since issuer and serial number point into that same buffer.
    if (CryptMsgGetParam(message, CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size) && size != 0) {
        std::vector<BYTE> info(size);
        if (CryptMsgGetParam(message, CMSG_SIGNER_INFO_PARAM, 0, info.data(), &size)) {
            const auto* signer_info = reinterpret_cast<const CMSG_SIGNER_INFO*>(info.data());
            CERT_INFO id{};
            id.Issuer = signer_info->Issuer;
            id.SerialNumber = signer_info->SerialNumber;
            // CERT_FIND_SUBJECT_CERT matches on issuer and serial number, so the other fields of
            // id can stay zero.
            PCCERT_CONTEXT certificate = CertFindCertificateInStore(
                store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CERT_FIND_SUBJECT_CERT, &id, nullptr);
            if (certificate != nullptr) {
                // The encoded bytes belong to the certificate context, so they are hashed before
                // it is freed.
                signer = torv::sha256_of(certificate->pbCertEncoded, certificate->cbCertEncoded);
                CertFreeCertificateContext(certificate);
                found = true;
            }
        }
    }
    CryptMsgClose(message);
    CertCloseStore(store, 0);
    return found;
}

signature_check check_signature(const std::vector<std::uint8_t>& image, const std::string& scratch_near) {
    signature_check result;
    authenticode_layout layout;
    if (!authenticode_ranges(image.data(), image.size(), layout, result.problem)) {
        result.state = signature_check::mismatch;
        return result;
    }
    if (layout.table_size == 0) return result;
    result.state = signature_check::mismatch;
    // Done before the trust check, so the signer can be reported even when the signature turns out
    // not to match.
    result.signer_known = table_signer(image.data() + layout.table_at, layout.table_size, result.signer);
    // Declared outside the try block so that the scratch file object lives through WinVerifyTrust,
    // while out is closed at the end of the block, before the copy is opened again.
    std::unique_ptr<scratch_file> copy;
    try {
        copy.reset(new scratch_file(scratch_near));
        std::ofstream out(native_path(copy->path()), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
        // Without this test a short write would leave a truncated copy, and the failure would then
        // be blamed on the file's signature.
        if (!out.flush()) throw torv::byte_error("cannot write a scratch copy (is the disk full?)");
    } catch (const torv::byte_error& failure) {
        result.problem = "it cannot be checked: " + failure.description();
        return result;
    }
    std::u16string wide = torv::storage::utf16_from_utf8(copy->path());
    WINTRUST_FILE_INFO file{};
    file.cbStruct = sizeof file;
    // Only the pointer is stored, so wide must stay alive until WinVerifyTrust returns.
    file.pcwszFilePath = reinterpret_cast<LPCWSTR>(wide.c_str());
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    // URL retrieval is limited to the cache and revocation is not checked, so the result does not
    // wait on the network.
    data.dwProvFlags = WTD_SAFER_FLAG | WTD_CACHE_ONLY_URL_RETRIEVAL;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG status = WinVerifyTrust(nullptr, &action, &data);
    const unsigned long code = static_cast<unsigned long>(status);
    // 0x800B01xx is about certificates and their chain: the user's machine
    // judges those; "no signature" is 0x800B0100 itself.
    if (status == 0 || ((code & 0xFFFFFF00ul) == 0x800B0100ul && code != 0x800B0100ul)) {
        // For example, 0x800B0109 masks to 0x800B0100 without being equal to it and counts as a
        // match, while 0x800B0100 itself falls through to the last branch.
        result.state = signature_check::matches;
        result.problem.clear();
    } else if (code == 0x80096010ul) {
        result.problem = "its signature does not match its bytes (was the file changed after it was signed?)";
    } else {
        char text[16];
        std::snprintf(text, sizeof text, "0x%08lX", code);
        result.problem = std::string("its signature does not verify (WinVerifyTrust: ") + text + ")";
    }
    return result;
}

}  // namespace torv_pack
