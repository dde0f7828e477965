// The native build's check: the image digest computed here over the ranges
// that Authenticode covers, compared with the one inside the signed
// SpcIndirectDataContent, and that content's PKCS#7 signature verified by
// OpenSSL against the signer's certificate (not against any root).

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "signatures.h"

namespace torv_pack {
namespace {

// The free function is a template argument, so the deleter holds no state. It has to return void,
// which is why bio_ptr uses BIO_free_all and not BIO_free, which returns an int.
template <typename T, void (*free_it)(T*)>
struct openssl_free {
    void operator()(T* p) const { free_it(p); }
};
using pkcs7_ptr = std::unique_ptr<PKCS7, openssl_free<PKCS7, PKCS7_free>>;
using bio_ptr = std::unique_ptr<BIO, openssl_free<BIO, BIO_free_all>>;
using store_ptr = std::unique_ptr<X509_STORE, openssl_free<X509_STORE, X509_STORE_free>>;
using algor_ptr = std::unique_ptr<X509_ALGOR, openssl_free<X509_ALGOR, X509_ALGOR_free>>;
using octets_ptr =
    std::unique_ptr<ASN1_OCTET_STRING, openssl_free<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;
using md_ctx_ptr = std::unique_ptr<EVP_MD_CTX, openssl_free<EVP_MD_CTX, EVP_MD_CTX_free>>;

// OpenSSL's own words for its last failure, then its queue cleared.
std::string openssl_reason() {
    // Takes the oldest queued entry and drops the rest, so a later message cannot quote a stale
    // failure.
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string();
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return std::string(" (OpenSSL: ") + text + ")";
}

pkcs7_ptr read_pkcs7(const std::uint8_t* table, std::size_t n) {
    std::size_t offset = 0, length = 0;
    if (!pkcs7_in_table(table, n, offset, length)) return nullptr;
    // d2i_PKCS7 moves the pointer it is given, hence the separate p. The type test that follows
    // matters to indirect_data, which reads d.sign, a union member valid only for signed data.
    const unsigned char* p = table + offset;
    pkcs7_ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(length)));
    if (p7 && !PKCS7_type_is_signed(p7.get())) p7.reset();
    return p7;
}

// The leaf: the certificate that the (first) signer info names.
bool leaf_thumbprint(PKCS7* p7, torv::sha256_digest& signer) {
    // The stack is new but its certificates still belong to p7, so sk_X509_free releases the stack
    // alone. With no flags and no extra certificates, the signer is looked up among those embedded
    // in the message; no signature is verified here.
    STACK_OF(X509)* signers = PKCS7_get0_signers(p7, nullptr, 0);
    bool found = false;
    if (signers != nullptr && sk_X509_num(signers) > 0) {
        unsigned char* der = nullptr;
        int size = i2d_X509(sk_X509_value(signers, 0), &der);
        if (size > 0) {
            signer = torv::sha256_of(der, static_cast<std::size_t>(size));
            found = true;
        }
        OPENSSL_free(der);
    }
    sk_X509_free(signers);
    // A failed lookup does not end check_signature, so its errors must not stay queued for
    // openssl_reason to report against a later step.
    ERR_clear_error();
    return found;
}

// The signed content: SpcIndirectDataContent ::= SEQUENCE { data, DigestInfo }.
// Gives the bytes inside the outer SEQUENCE (what the signature covers)
// and the digest algorithm and value.
bool indirect_data(PKCS7* p7, const unsigned char*& inner, long& inner_length, algor_ptr& algorithm,
                   octets_ptr& digest) {
    PKCS7* content = p7->d.sign->contents;
    static const char indirect_oid[] = "1.3.6.1.4.1.311.2.1.4";
    char oid[64] = {};
    // The final 1 asks for the dotted form, so the comparison does not depend on which names
    // OpenSSL has registered. Content of a type it does not know is kept in d.other as a generic
    // ASN1_TYPE.
    if (content == nullptr || content->type == nullptr ||
        OBJ_obj2txt(oid, sizeof oid, content->type, 1) <= 0 || std::strcmp(oid, indirect_oid) != 0 ||
        content->d.other == nullptr || content->d.other->type != V_ASN1_SEQUENCE)
        return false;
    const ASN1_STRING* sequence = content->d.other->value.sequence;
    const unsigned char* p = ASN1_STRING_get0_data(sequence);
    const long total = ASN1_STRING_length(sequence);
    long length = 0;
    int tag = 0, cls = 0;
    // ASN1_get_object sets 0x80 on error, including a length beyond the limit passed in; otherwise
    // it moves p past the header to the contents.
    if (ASN1_get_object(&p, &length, &tag, &cls, total) & 0x80 || tag != V_ASN1_SEQUENCE) return false;
    // inner points into memory owned by p7 and is usable only while p7 lives.
    inner = p;
    inner_length = length;
    const unsigned char* end = p + length;
    // Skip SpcAttributeTypeAndOptionalValue.
    if (ASN1_get_object(&p, &length, &tag, &cls, end - p) & 0x80 || tag != V_ASN1_SEQUENCE) return false;
    p += length;
    if (ASN1_get_object(&p, &length, &tag, &cls, end - p) & 0x80 || tag != V_ASN1_SEQUENCE) return false;
    const unsigned char* info_end = p + length;
    // Parsing the algorithm moves p to the OCTET STRING that follows it, so these two reads must
    // keep this order.
    algorithm.reset(d2i_X509_ALGOR(nullptr, &p, info_end - p));
    if (!algorithm) return false;
    digest.reset(d2i_ASN1_OCTET_STRING(nullptr, &p, info_end - p));
    return static_cast<bool>(digest);
}

}  // namespace

bool table_signer(const std::uint8_t* table, std::size_t n, torv::sha256_digest& signer) {
    pkcs7_ptr p7 = read_pkcs7(table, n);
    ERR_clear_error();
    return p7 && leaf_thumbprint(p7.get(), signer);
}

signature_check check_signature(const std::vector<std::uint8_t>& image, const std::string&) {
    signature_check result;
    authenticode_layout layout;
    if (!authenticode_ranges(image.data(), image.size(), layout, result.problem)) {
        result.state = signature_check::mismatch;
        return result;
    }
    if (layout.table_size == 0) return result;
    // From here each early return means mismatch; only the last step, after both the digest and
    // the signature hold, changes it to matches.
    result.state = signature_check::mismatch;
    const std::uint8_t* table = image.data() + layout.table_at;
    pkcs7_ptr p7 = read_pkcs7(table, layout.table_size);
    if (!p7) {
        result.problem =
            "its certificate table holds no Authenticode signature that can be read" + openssl_reason();
        return result;
    }
    result.signer_known = leaf_thumbprint(p7.get(), result.signer);
    const unsigned char* inner = nullptr;
    long inner_length = 0;
    algor_ptr algorithm;
    octets_ptr expected;
    if (!indirect_data(p7.get(), inner, inner_length, algorithm, expected)) {
        result.problem = "its signature holds no Authenticode digest of the file" + openssl_reason();
        return result;
    }
    const EVP_MD* md = EVP_get_digestbyobj(algorithm->algorithm);
    md_ctx_ptr context(EVP_MD_CTX_new());
    // An unknown algorithm gives a null md; hashed is then false and short-circuits the updates
    // and the final call, which leaves one place to report it.
    bool hashed = md != nullptr && context && EVP_DigestInit_ex(context.get(), md, nullptr) == 1;
    for (const auto& range : layout.ranges)
        hashed = hashed && EVP_DigestUpdate(context.get(), image.data() + range.first, range.second) == 1;
    unsigned char actual[EVP_MAX_MD_SIZE];
    unsigned int actual_length = 0;
    hashed = hashed && EVP_DigestFinal_ex(context.get(), actual, &actual_length) == 1;
    if (!hashed) {
        result.problem =
            "its signature uses a digest algorithm that cannot be computed here" + openssl_reason();
        return result;
    }
    // Lengths are compared first so that memcmp does not read past the end of the stored digest.
    if (static_cast<int>(actual_length) != ASN1_STRING_length(expected.get()) ||
        std::memcmp(actual, ASN1_STRING_get0_data(expected.get()), actual_length) != 0) {
        result.problem = "its signature does not match its bytes (was the file changed after it was signed?)";
        return result;
    }
    // The digest is the signer's only if the signature over it holds.
    bio_ptr content(BIO_new_mem_buf(inner, static_cast<int>(inner_length)));
    // The store stays empty: PKCS7_NOVERIFY skips the chain check, so a self-signed test
    // certificate can pass. The content is supplied as inner, without the outer SEQUENCE header,
    // because that is what the signature covers.
    store_ptr store(X509_STORE_new());
    if (!content || !store ||
        PKCS7_verify(p7.get(), nullptr, store.get(), content.get(), nullptr, PKCS7_NOVERIFY) != 1) {
        result.problem = "its PKCS#7 signature does not verify" + openssl_reason();
        return result;
    }
    result.state = signature_check::matches;
    result.problem.clear();
    return result;
}

}  // namespace torv_pack
