#pragma once

// Authenticode signatures checked on the maker's machine: whether a file
// that the stub starts or loads (setup.exe, a plug-in file) carries a
// signature that matches its bytes, and which certificate signed it. Chain
// trust is left to the user's machine: a test certificate passes here.
// Natively OpenSSL parses the PKCS#7 and X.509 parts; the Windows build
// asks WinVerifyTrust and CryptQueryObject.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bytes/sha256.h"

namespace torv_pack {

struct signature_check {
    enum state_t { matches, unsigned_file, mismatch };
    state_t state = unsigned_file;
    std::string problem;           // for mismatch: what does not hold
    bool signer_known = false;     // the leaf certificate was found
    torv::sha256_digest signer{};  // SHA-256 of the encoded leaf certificate
};

// Checks the PE image's signature; scratch_near names a place beside which
// a scratch copy may be made (WinVerifyTrust reads files only).
signature_check check_signature(const std::vector<std::uint8_t>& image, const std::string& scratch_near);

// The leaf certificate of the signature at the start of a certificate
// table (given as its first n bytes); false when none can be read.
bool table_signer(const std::uint8_t* table, std::size_t n, torv::sha256_digest& signer);

// Byte layout, shared by both ways of checking.

// Where a PE image's certificate table lies and which byte ranges (offset,
// length) its Authenticode digest covers: all but the checksum, the
// certificate-table directory entry and the table. False, with problem set,
// for a file that is no PE image or whose table lies outside it; a file
// without a table gives true with table_size 0.
struct authenticode_layout {
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    std::size_t table_at = 0, table_size = 0;
};
bool authenticode_ranges(const std::uint8_t* image, std::size_t n, authenticode_layout& layout,
                         std::string& problem);

// The DER-encoded PKCS#7 object of the table's first WIN_CERTIFICATE
// (revision 2.0, PKCS#7 signed data): its offset inside the table and its
// exact length. False when the table starts with anything else.
bool pkcs7_in_table(const std::uint8_t* table, std::size_t n, std::size_t& offset, std::size_t& length);

}  // namespace torv_pack
