// Puts the loopback service's test CA into the LocalMachine "Root" store of
// the prefix, or takes it out again:
//   test_ca add|remove PATH   (PATH: the certificate, DER)
// Ends with 0 on success. A program of its own, so that the test programs
// keep to the product's link list.
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <cwchar>
#include <vector>

namespace {

std::vector<BYTE> read_all(const wchar_t* path) {
    std::vector<BYTE> bytes;
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return bytes;
    DWORD size = GetFileSize(file, nullptr);
    if (size != INVALID_FILE_SIZE && size < (1u << 20)) {
        bytes.resize(size);
        DWORD got = 0;
        if (!ReadFile(file, bytes.data(), size, &got, nullptr) || got != size) bytes.clear();
    }
    CloseHandle(file);
    return bytes;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) return 2;
    bool add = std::wcscmp(argv[1], L"add") == 0;
    std::vector<BYTE> der = read_all(argv[2]);
    if (der.empty()) return 3;
    // The system store keeps a change only once it is closed.
    HCERTSTORE store =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
    if (store == nullptr) return 4;
    bool ok = false;
    if (add) {
        ok = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(),
                                              static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING,
                                              nullptr) != FALSE;
    } else if (PCCERT_CONTEXT mine = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(),
                                                                  static_cast<DWORD>(der.size()))) {
        PCCERT_CONTEXT found =
            CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, mine, nullptr);
        ok = found == nullptr || CertDeleteCertificateFromStore(found) != FALSE;
        CertFreeCertificateContext(mine);
    }
    CertCloseStore(store, 0);
    return ok ? 0 : 1;
}
