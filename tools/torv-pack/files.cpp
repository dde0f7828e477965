/*
 * Converts UTF-8 paths to the platform's form, answers questions about them, and reads and writes
 * the builder's files. input_file serves pieces at any offset from one locked stream. output_file
 * writes to a temporary file in the target's directory, and commit closes it and renames it over
 * the target; without a commit the destructor deletes it. scratch_file uses the same creation of a
 * unique name but is never moved, only deleted.
 */
#include "files.h"

#include <atomic>
#include <cerrno>
#include <random>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace torv_pack {
namespace fs = std::filesystem;

fs::path native_path(const std::string& utf8) {
#ifdef _WIN32
    std::u16string wide = torv::storage::utf16_from_utf8(utf8);
    return fs::path(std::wstring(wide.begin(), wide.end()));
#else
    return fs::path(utf8);
#endif
}

std::string utf8_path(const fs::path& path) {
#ifdef _WIN32
    std::wstring wide = path.wstring();
    return torv::storage::utf8_from_utf16(std::u16string(wide.begin(), wide.end()));
#else
    return path.string();
#endif
}

bool read_whole(const std::string& path, std::vector<std::uint8_t>& bytes) {
    std::error_code ec;
    // On some platforms a directory can be opened as a stream, so it is turned away before that.
    if (fs::is_directory(native_path(path), ec)) return false;
    std::ifstream in(native_path(path), std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool same_file(const std::string& a, const std::string& b) {
    std::error_code ec;
    // equivalent reports an error when a file does not exist, and that counts as not the same: an
    // output yet to be made never matches its input.
    return fs::equivalent(native_path(a), native_path(b), ec) && !ec;
}

bool inside_folder(const std::string& path, const std::string& folder) {
    std::error_code ec;
    // weakly_canonical resolves links in the part of the path that exists and only normalizes the
    // rest, so an output not made yet can be asked about. The folder itself must exist, because
    // canonical fails otherwise.
    fs::path place = fs::weakly_canonical(fs::absolute(native_path(path), ec), ec);
    if (ec) return false;
    fs::path root = fs::canonical(native_path(folder), ec);
    if (ec) return false;
    auto p = place.begin();
    // Compared component by component, not as text, so that /a/bc does not count as inside /a/b.
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (p == place.end()) return false;
        if (r->empty()) continue;  // a trailing separator
#ifdef _WIN32
        if (_wcsicmp(r->c_str(), p->c_str()) != 0) return false;
#else
        if (*r != *p) return false;
#endif
    }
    // Something must remain after the folder's components: /a/b/c is inside /a/b, but /a/b is not
    // inside itself.
    return p != place.end();
}

bool is_folder(const std::string& path) {
    std::error_code ec;
    return fs::is_directory(native_path(path), ec);
}

bool output_folder_exists(const std::string& out_path, std::string& error) {
    const fs::path folder = native_path(out_path).parent_path();
    std::error_code ec;
    // A bare file name has no parent path and goes into the current directory.
    if (folder.empty() || fs::is_directory(folder, ec)) return true;
    error = "folder " + utf8_path(folder) + " does not exist (for -o " + out_path + ")";
    return false;
}

input_file::input_file(const std::string& path) : path(path) {
    std::error_code ec;
    if (!fs::is_directory(native_path(path), ec)) in.open(native_path(path), std::ios::binary);
    // For a directory the stream was never opened, so the seek fails and the same exception is
    // thrown.
    if (!in || !in.seekg(0, std::ios::end)) throw torv::byte_error("cannot read " + path);
    length = static_cast<std::uint64_t>(in.tellg());
}

void input_file::read(std::uint64_t offset, void* buffer, std::size_t n) {
    // Seek and read must be one step under the lock, or another thread could move the position
    // between them.
    std::lock_guard<std::mutex> guard(lock);
    // A failed read leaves its error bits set, and without this every later read would fail too.
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(static_cast<char*>(buffer), static_cast<std::streamsize>(n));
    // A range that reaches past the end of the file is an error, never a short read.
    if (!in || static_cast<std::size_t>(in.gcount()) != n) throw torv::byte_error("cannot read " + path);
}

namespace {

// Makes a new, empty file of a name no one else uses (created exclusively),
// in the directory of the path beside; its path, or empty.
std::string make_new_file(const std::string& beside, const std::string& kind) {
    fs::path place = native_path(beside);
    fs::path directory = place.parent_path();
    // A target out.exe with the kind torv-pack gives names that begin with .out.exe.torv-pack- and
    // end in digits.
    std::string stem = "." + utf8_path(place.filename()) + "." + kind + "-";
    static std::atomic<unsigned> counter{0};
    std::random_device entropy;
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The random part keeps separate runs apart and the counter the files of one run. A clash
        // is still harmless, because creation fails on an existing name and the loop tries
        // another.
        std::string name = stem + std::to_string(entropy() % 1000000u) + std::to_string(counter++);
        fs::path candidate = directory / native_path(name);
#ifdef _WIN32
        HANDLE file = CreateFileW(candidate.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
            return utf8_path(candidate);
        }
        // Only a name already taken is worth another attempt; a missing folder or a lack of rights
        // would fail each time.
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) return {};
#else
        // Mode 0666 is narrowed by the umask, so the renamed file has the usual rights of a new
        // file.
        int file = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (file >= 0) {
            ::close(file);
            return utf8_path(candidate);
        }
        if (errno != EEXIST) return {};
#endif
    }
    return {};
}

void remove_quietly(const std::string& path) {
    // Errors are dropped, since destructors call this and must not throw.
    std::error_code ec;
    if (!path.empty()) fs::remove(native_path(path), ec);
}

}  // namespace

output_file::output_file(const std::string& target) : target_path(target) {
    temp_path = make_new_file(target, "torv-pack");
    if (!temp_path.empty())
        out.open(native_path(temp_path), std::ios::binary | std::ios::out | std::ios::trunc);
    if (temp_path.empty() || !out) {
        // The destructor does not run when the constructor throws, so the file just made is
        // removed here.
        remove_quietly(temp_path);
        throw torv::byte_error("cannot write a new file beside " + target);
    }
}

output_file::~output_file() {
    if (!committed) {
        // Windows does not delete a file that this stream still holds open.
        if (out.is_open()) out.close();
        remove_quietly(temp_path);
    }
}

void output_file::write(const std::uint8_t* data, std::size_t n) {
    if (!out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n)))
        throw torv::byte_error("cannot write " + target_path + " (is the disk full?)");
}

void output_file::write_at(std::uint64_t offset, const std::uint8_t* data, std::size_t n) {
    // Overwrites bytes written earlier and returns to the old position, so that the next write
    // goes on where the last one ended.
    std::streampos end = out.tellp();
    out.seekp(static_cast<std::streamoff>(offset));
    write(data, n);
    out.seekp(end);
}

void output_file::close() {
    if (!out.is_open()) return;
    out.close();
    // Closing flushes the stream's buffer, so a full disk may show only here.
    if (!out) throw torv::byte_error("cannot write " + target_path + " (is the disk full?)");
}

void output_file::commit() {
    // Must come before the rename, so that all bytes are out and Windows can move the file. After
    // an earlier close it does nothing.
    close();
#ifdef _WIN32
    bool moved = MoveFileExW(native_path(temp_path).c_str(), native_path(target_path).c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
#else
    bool moved = std::rename(temp_path.c_str(), target_path.c_str()) == 0;
#endif
    if (!moved) throw torv::byte_error("cannot put the new file in place of " + target_path);
    // Set only after the move, so a failed one still has its temporary file removed and leaves the
    // target in place.
    committed = true;
}

scratch_file::scratch_file(const std::string& beside) {
    // The file is created empty and closed again, which reserves the name; whoever uses path()
    // opens it anew.
    file_path = make_new_file(beside, "content");
    if (file_path.empty()) throw torv::byte_error("cannot make a scratch file beside " + beside);
}

scratch_file::~scratch_file() { remove_quietly(file_path); }

}  // namespace torv_pack
