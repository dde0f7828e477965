#include "package/seal.h"

#include <windows.h>

#include "package/seal_format.h"
#include "primitives/processors.h"

namespace torv {

// The seal block of every build: zero-filled here, the builder writes the
// digest into the file before the stub is signed. Volatile, so that what is
// read is the mapped image and not a value the compiler knew.
extern "C" __attribute__((section(".tvseal"),
                          used)) volatile const std::uint8_t torv_seal_block[seal::block_size] = {
    'T', 'O', 'R', 'V', 'S', 'E', 'A', 'L', seal::version, 0, 0, 0};

bool own_seal(sha256_digest& digest) {
    std::uint8_t block[seal::block_size];
    for (std::size_t i = 0; i < seal::block_size; ++i) block[i] = torv_seal_block[i];
    if (!seal::is_block(block) || !seal::is_sealed(block)) return false;
    digest = seal::digest_of(block);
    return true;
}

bool file_has_seal(byte_source& file, const sha256_digest& seal) {
    try {
        std::uint64_t offset = 0;
        if (!seal::find_block(file, offset)) return false;
        std::uint8_t block[seal::block_size];
        file.read(offset, block, sizeof(block));
        return seal::is_block(block) && seal::is_sealed(block) && seal::digest_of(block) == seal;
    } catch (const byte_error&) {
    }
    return false;
}

bool payload_matches_seal(byte_source& payload, const sha256_digest& seal) {
    try {
        // One piece per processor the process may run on at once.
        return seal::payload_digest(payload, processor_count()) == seal;
    } catch (const byte_error&) {
    } catch (const std::exception&) {
    }
    return false;
}

}  // namespace torv
