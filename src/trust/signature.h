#pragma once

// Authenticode checks of the files that the elevated process starts or
// loads ("setup.exe", plug-in files, the online module), and the hold that
// keeps a checked file unchanged until it is used.

#include "bytes/sha256.h"
#include "primitives/handle.h"

namespace torv {

// True when the file carries a valid, trusted Authenticode signature.
bool verify_file_signature(const wchar_t* path);
// The check's result for path, read through held when it is not null (a
// handle of the caller's that keeps the file from changing): 0 for a valid
// signature, else the system's code (TRUST_E_NOSIGNATURE, ...).
long signature_status(const wchar_t* path, HANDLE held);

// The leaf certificate of the Authenticode signature of the PE file open
// for reading behind file, read through that handle: the SHA-256 of the
// encoded certificate (its thumbprint). False when the file has none.
bool signer_thumbprint(HANDLE file, sha256_digest& thumbprint);

// From now on a trusted_file must also be signed by the same certificate as
// the file behind handle (the package itself, through its own handle);
// when that signer cannot be read, no file passes. Only tightens: there is
// no way back.
void require_signer_of(HANDLE file);

// The file opened for reading with only read sharing, so that nobody can
// write, rename or delete it while the handle lives; invalid when it cannot
// be opened that way (missing, or already open for writing elsewhere).
Handle hold_against_writing(const wchar_t* path);

// A file held against writing and then checked through that hold: trusted()
// is true only when both worked. Keep the object until the file has been
// started or loaded, so that what runs is what was checked.
class trusted_file {
public:
    explicit trusted_file(const wchar_t* path) : trusted_file(hold_against_writing(path), path) {}
    // A file that the caller holds already (read access, read sharing
    // only); path names it for the check and the trace.
    trusted_file(Handle held, const wchar_t* path);
    trusted_file(const trusted_file&) = delete;
    trusted_file& operator=(const trusted_file&) = delete;

    // The file could be opened with read sharing only.
    bool held() const { return hold.valid(); }
    // Held, and its signature is valid (by the required signer, when one is
    // required).
    bool trusted() const { return held() && signature_valid; }
    // Validly signed, but not by the required signer.
    bool other_signer() const { return wrong_signer; }
    // The hold.
    HANDLE handle() const { return hold.get(); }

private:
    Handle hold;
    bool signature_valid = false;
    bool wrong_signer = false;
};

}  // namespace torv
