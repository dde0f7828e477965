#pragma once

// The builder's files: paths given as UTF-8 (wide on Windows underneath),
// inputs read in pieces, outputs written beside their place and renamed
// into it only once complete.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "bytes/byte_source.h"
#include "package/storage_writer.h"

namespace torv_pack {

// A path from a UTF-8 argument; on Windows it is opened by its wide name.
std::filesystem::path native_path(const std::string& utf8);
std::string utf8_path(const std::filesystem::path& path);

// The whole file, or false when it cannot be read.
bool read_whole(const std::string& path, std::vector<std::uint8_t>& bytes);

// True when both name one existing file: the same path spelled otherwise,
// a symbolic or hard link.
bool same_file(const std::string& a, const std::string& b);

// True when path (existing or not) lies inside folder, under any spelling
// or through a link.
bool inside_folder(const std::string& path, const std::string& folder);

// True when path names an existing directory.
bool is_folder(const std::string& path);

// False, with the message, when the folder that out_path would be made in
// does not exist.
bool output_folder_exists(const std::string& out_path, std::string& error);

// A file read in pieces, so that a package of any size costs little memory.
class input_file final : public torv::byte_source {
public:
    // Throws byte_error when the file cannot be opened.
    explicit input_file(const std::string& path);
    std::uint64_t size() const override { return length; }
    void read(std::uint64_t offset, void* buffer, std::size_t n) override;

private:
    std::string path;
    std::mutex lock;  // one stream, read by whoever asks
    std::ifstream in;
    std::uint64_t length = 0;
};

// A new file beside target, renamed onto it by commit; removed unless
// committed, so that a failing run leaves target as it was.
class output_file final : public torv::storage::byte_writer {
public:
    // Throws byte_error when no file can be made beside target.
    explicit output_file(const std::string& target);
    ~output_file() override;
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;

    void write(const std::uint8_t* data, std::size_t n) override;
    void write_at(std::uint64_t offset, const std::uint8_t* data, std::size_t n) override;
    // Closes the file and puts it in place of target; throws byte_error.
    void commit();
    // The temporary file's path (for reading it back before commit).
    const std::string& temporary() const { return temp_path; }
    // Closes it without putting it in place; it stays until destruction.
    void close();

private:
    std::string target_path;
    std::string temp_path;
    std::ofstream out;
    bool committed = false;
};

// A scratch file of the run (a content archive made from a folder), made
// in the directory of the path beside (the output); removed at destruction.
class scratch_file {
public:
    explicit scratch_file(const std::string& beside);
    ~scratch_file();
    scratch_file(const scratch_file&) = delete;
    scratch_file& operator=(const scratch_file&) = delete;
    const std::string& path() const { return file_path; }

private:
    std::string file_path;
};

}  // namespace torv_pack
