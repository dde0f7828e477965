/*
 * Locates the seal block in a PE image, reads its fields, and computes the payload digest that a
 * seal is compared with. find_block walks the section table and yields a file offset; the block's
 * bytes then go to is_block, is_sealed and digest_of, which check no bounds and need block_size
 * bytes. payload_digest shares a piece counter and one failure slot among its threads, and the
 * digest does not depend on how many there are.
 */
#include "package/seal_format.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "package/storage_format.h"

namespace torv {
namespace seal {

bool is_block(const std::uint8_t* block) {
    return std::memcmp(block, magic, sizeof magic) == 0 && storage::get_u32(block + 8) == version;
}

bool is_sealed(const std::uint8_t* block) {
    for (std::size_t i = 0; i < 32; ++i)
        if (block[digest_offset + i] != 0) return true;
    return false;
}

sha256_digest digest_of(const std::uint8_t* block) {
    sha256_digest out;
    std::memcpy(out.data(), block + digest_offset, out.size());
    return out;
}

bool find_block(byte_source& image, std::uint64_t& offset) {
    const std::uint64_t size = image.size();
    if (size < storage::pe_offset_field + 4) return false;
    std::uint8_t dos[storage::pe_offset_field + 4];
    image.read(0, dos, sizeof dos);
    if (dos[0] != 'M' || dos[1] != 'Z') return false;
    const std::uint64_t pe = storage::get_u32(dos + storage::pe_offset_field);
    std::uint8_t header[storage::pe_optional_header];
    if (pe + sizeof header > size) return false;
    image.read(pe, header, sizeof header);
    if (std::memcmp(header, "PE\0\0", 4) != 0 ||
        storage::get_u16(header + storage::pe_machine) != storage::machine_i386)
        return false;
    const unsigned sections = storage::get_u16(header + 6);
    const unsigned optional_size = storage::get_u16(header + 20);
    std::uint64_t at = pe + storage::pe_optional_header + optional_size;
    for (unsigned i = 0; i < sections; ++i, at += 40) {
        std::uint8_t section[40];
        if (at + sizeof section > size) return false;
        image.read(at, section, sizeof section);
        // The seven characters and their NUL fill the 8-byte name field, so a longer name with
        // this prefix does not match.
        if (std::memcmp(section, section_name, sizeof section_name) != 0) continue;
        const std::uint32_t raw_size = storage::get_u32(section + 16);
        const std::uint32_t raw_offset = storage::get_u32(section + 20);
        // The sum is taken in 64 bits, so an offset near 4 GB cannot wrap past the check.
        if (raw_size < block_size || raw_offset + std::uint64_t{block_size} > size) return false;
        std::uint8_t block[block_size];
        image.read(raw_offset, block, sizeof block);
        if (!is_block(block)) return false;
        offset = raw_offset;
        return true;
    }
    return false;
}

sha256_digest payload_digest(byte_source& payload, unsigned workers) {
    const std::uint64_t size = payload.size();
    // Rounds up: 2.5 MiB gives 3 pieces, the last of 512 KiB; an empty payload gives 0.
    const std::uint64_t count = (size + piece_size - 1) / piece_size;
    std::vector<sha256_digest> pieces(static_cast<std::size_t>(count));
    std::atomic<std::uint64_t> next{0};
    std::mutex failure_lock;
    std::exception_ptr failure;
    auto work = [&] {
        std::vector<std::uint8_t> buffer(piece_size);
        try {
            for (std::uint64_t i; (i = next++) < count;) {
                const std::size_t n =
                    static_cast<std::size_t>(std::min<std::uint64_t>(piece_size, size - i * piece_size));
                // Workers call read on the same source at once, so it must allow concurrent reads.
                payload.read(i * piece_size, buffer.data(), n);
                // Each index is handed out once, so no two workers write the same slot and no lock
                // is needed.
                pieces[static_cast<std::size_t>(i)] = sha256_of(buffer.data(), n);
            }
        } catch (...) {
            std::lock_guard<std::mutex> guard(failure_lock);
            if (!failure) failure = std::current_exception();
            // Makes the other workers stop at their next piece.
            next = count;
        }
    };
    // The calling thread is one of the workers: 8 workers for 3 pieces become 3, two of them new
    // threads.
    workers = static_cast<unsigned>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(workers, count)));
    std::vector<std::thread> threads;
    for (unsigned w = 1; w < workers; ++w) threads.emplace_back(work);
    work();
    for (std::thread& t : threads) t.join();
    if (failure) std::rethrow_exception(failure);
    sha256 all;
    for (const sha256_digest& piece : pieces) all.update(piece.data(), piece.size());
    return all.finish();
}

}  // namespace seal
}  // namespace torv
