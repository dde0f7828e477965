#pragma once

// Bytes read at random offsets: a buffer, a file, or a range of another
// source, optionally stored XORed with one byte. Bytes only (no Win32), so
// that it also builds natively for the builder, the host tests and the
// fuzzers.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

namespace torv {

// A failure to read bytes, or to make sense of the formats read from them.
class byte_error : public std::exception {
public:
    explicit byte_error(std::string text) : text(std::move(text)) {}
    const char* what() const noexcept override { return text.c_str(); }
    // What went wrong, in English, UTF-8.
    const std::string& description() const { return text; }

private:
    std::string text;
};

// Every source may be read from several threads at once.
class byte_source {
public:
    virtual ~byte_source() = default;
    virtual std::uint64_t size() const = 0;
    // Exactly n bytes at offset, or throws byte_error.
    virtual void read(std::uint64_t offset, void* buffer, std::size_t n) = 0;
};

// A read-only view of a caller's buffer; it never owns or frees it.
class memory_source final : public byte_source {
public:
    memory_source(const void* data, std::size_t size)
        : data(static_cast<const std::uint8_t*>(data)), length(size) {}
    std::uint64_t size() const override { return length; }
    void read(std::uint64_t offset, void* buffer, std::size_t n) override;

private:
    const std::uint8_t* data;
    std::size_t length;
};

// The bytes [offset, offset + size) of another source, which it keeps
// alive; with a scramble byte other than 0 each byte is XORed with it as it
// is read.
class range_source final : public byte_source {
public:
    // Throws byte_error when the range does not lie inside base.
    range_source(std::shared_ptr<byte_source> base, std::uint64_t offset, std::uint64_t size,
                 std::uint8_t scramble = 0);
    std::uint64_t size() const override { return length; }
    void read(std::uint64_t offset, void* buffer, std::size_t n) override;

private:
    std::shared_ptr<byte_source> base;
    std::uint64_t start;
    std::uint64_t length;
    std::uint8_t scramble;
};

// XORs size bytes with key, from and to may be the same buffer.
void xor_bytes(const std::uint8_t* from, std::size_t size, std::uint8_t key, std::uint8_t* to);

}  // namespace torv
