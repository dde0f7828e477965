#pragma once

// Sealed stubs for the launch tests: the unsigned stub with the seal of a
// storage written into it, signed with the build's test certificate (or a
// second signer's), and the storage attached.

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "files/file_system.h"
#include "package/seal_format.h"
#include "package/storage_writer.h"
#include "support/screen.h"
#include "support/test_support.h"

namespace sealing_test {

using bytes = std::vector<std::uint8_t>;

inline const std::string work_dir = std::string(TORV_TEST_BINARY_DIR) + "/seal-test";

inline std::wstring unix_file(const std::string& name) { return torv_test::wine_path(work_dir + "/" + name); }

// Signs a file of work_dir with scripts/sign, with the build's test
// certificate or with the keys of another signer.
inline bool sign(const std::string& in, const std::string& out, bool other_signer = false) {
    std::string keys =
        other_signer ? work_dir + "/other-keys" : std::string(TORV_TEST_BINARY_DIR) + "/../signing";
    return torv_test::run_unix(std::string(TORV_TEST_SOURCE_DIR) + "/scripts/sign " + work_dir + "/" + in +
                                   " " + work_dir + "/" + out + " " + keys,
                               60000) &&
           torv::file_exists(unix_file(out));
}

inline bytes storage_of(const std::string& meta, const bytes& content) {
    std::string error;
    bytes payload = torv::storage::compose_payload(
        {{u"meta.xml", bytes(meta.begin(), meta.end())}, {u"content.zip", content}}, error);
    EXPECT_FALSE(payload.empty()) << error;
    return payload;
}

// The unsigned stub with the seal of payload written into it, then signed.
inline bool make_sealed_stub(const bytes& payload, const std::string& name) {
    bytes stub = torv_test::read_file(torv_test::build_file("torv.exe"));
    torv::memory_source image(stub.data(), stub.size());
    std::uint64_t at = 0;
    if (!torv::seal::find_block(image, at)) return false;
    torv::memory_source plain(payload.data(), payload.size());
    torv::sha256_digest digest = torv::seal::payload_digest(plain, 2);
    std::copy(digest.begin(), digest.end(),
              stub.begin() + static_cast<std::ptrdiff_t>(at + torv::seal::digest_offset));
    CreateDirectoryW(torv_test::wine_path(work_dir).c_str(), nullptr);
    if (!torv_test::write_file(unix_file(name + "-unsigned.exe"), stub.data(), stub.size())) return false;
    return sign(name + "-unsigned.exe", name + ".exe");
}

inline std::wstring attach(const std::string& stub, const bytes& payload, const std::string& name) {
    std::string error;
    bytes packed = torv::storage::pack(torv_test::read_file(unix_file(stub + ".exe")), payload, error);
    EXPECT_FALSE(packed.empty()) << error;
    std::wstring path = unix_file(name + ".exe");
    EXPECT_TRUE(torv_test::write_file(path, packed.data(), packed.size()));
    return path;
}

// The stand-in setup.exe signed by a second signer; empty when it could not
// be signed.
inline bytes helper_of_other_signer() {
    CreateDirectoryW(torv_test::wine_path(work_dir).c_str(), nullptr);
    bytes plain = torv_test::read_file(torv_test::build_file("helpers/setup_helper.exe"));
    torv_test::write_file(unix_file("helper.exe"), plain.data(), plain.size());
    if (!sign("helper.exe", "helper-other.exe", true)) return bytes();
    return torv_test::read_file(unix_file("helper-other.exe"));
}

}  // namespace sealing_test
