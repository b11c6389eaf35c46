// Saves that never lose the file at their path, and loads that open only
// regular files (see safe_file.h).

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../nuvik/instances.h"
#include "safe_file.h"

namespace kelvor {

const char* const SAVE_MARK = ".kelvor-save-";

namespace {

// Bytes of a file name on the common file systems (NAME_MAX).
const std::size_t NAME_BYTES = 255;

[[noreturn]] void refuse_save(const std::string& path, const std::string& reason, bool kept)
{
    throw Rcpp::exception(("cannot save the index to '" + path + "': " + reason +
                           (kept ? "; the file there is unchanged" : "")).c_str());
}

std::string reason_of(int error) { return std::strerror(error); }

std::string dir_of(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file a save to `path` replaces: `path`, or the end of its chain of
// symbolic links, which need not exist yet (as fopen() would create it).
std::string link_end(const std::string& path)
{
    std::string at = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
        std::vector<char> to(PATH_MAX);
        const ssize_t n = ::readlink(at.c_str(), to.data(), to.size());
        if (n < 0 || static_cast<std::size_t>(n) >= to.size()) {
            refuse_save(path, "cannot read the symbolic link '" + at + "'", true);
        }
        const std::string next(to.data(), static_cast<std::size_t>(n));
        at = next[0] == '/' ? next : dir_of(at) + "/" + next;
    }
    refuse_save(path, reason_of(ELOOP), true);
}

// A new file beside `target`, named after it; removed when the scope ends
// unless it has been renamed over the target.
struct NewFile {
    std::string name;
    int fd = -1;
    FILE* stream = nullptr;
    bool placed = false;

    ~NewFile()
    {
        if (stream != nullptr) {
            std::fclose(stream);
        } else if (fd >= 0) {
            ::close(fd);
        }
        if (!placed && !name.empty()) ::unlink(name.c_str());
    }
};

void create_beside(const std::string& path, const std::string& target, bool existed, NewFile& out)
{
    std::string name = name_of(target);
    const std::size_t room = NAME_BYTES - std::strlen(SAVE_MARK) - 6;
    if (name.size() > room) name.resize(room);
    std::string pattern = dir_of(target) + "/" + name + SAVE_MARK + "XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    const int fd = ::mkstemp(buf.data());
    if (fd < 0) {
        const int error = errno;
        refuse_save(path, "cannot create a new file in '" + dir_of(target) + "' (" +
                              reason_of(error) + ")", existed);
    }
    out.fd = fd;
    out.name = buf.data();
}

// mkstemp() makes the file 0600: it gets the mode of the file it replaces,
// else that of a new file under the umask; the replaced file's owner and
// group are kept where the system allows it.
void give_mode(int fd, const struct stat* replaced)
{
    mode_t mode;
    if (replaced != nullptr) {
        mode = replaced->st_mode & 0777;
        if (::fchown(fd, replaced->st_uid, replaced->st_gid) != 0) {
            // Not allowed: the saver owns the new file.
        }
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    ::fchmod(fd, mode);
}

// A file system that cannot sync (EINVAL) has nothing more to write.
bool synced(int fd) { return ::fsync(fd) == 0 || errno == EINVAL || errno == ENOTSUP; }

// Makes the rename itself last across a crash; the save has happened either way.
void sync_dir(const std::string& dir)
{
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return;
    if (::fsync(fd) != 0) {
        // The new file is in place; only its survival of a crash is less sure.
    }
    ::close(fd);
}

}  // namespace

void write_whole_file(const std::string& path, const std::function<void(FILE*)>& write,
                      const BeforePlace& before_place)
{
    const std::string target = link_end(path);
    struct stat old;
    const bool existed = ::lstat(target.c_str(), &old) == 0;
    if (existed) {
        const char* kind = nuvik::non_regular_kind(old.st_mode);
        if (*kind != '\0') {
            refuse_save(path, std::string("it is ") + kind + ", not a regular file", false);
        }
        // As fopen() would: a file its owner made read-only is not written.
        if (::access(target.c_str(), W_OK) != 0) refuse_save(path, reason_of(errno), true);
    }
    NewFile file;
    create_beside(path, target, existed, file);
    give_mode(file.fd, existed ? &old : nullptr);
    file.stream = ::fdopen(file.fd, "wb");
    if (file.stream == nullptr) refuse_save(path, reason_of(errno), existed);
    try {
        write(file.stream);
    } catch (...) {
        // A failed write says why in errno; any other failure speaks for itself.
        const int error = errno;
        if (std::ferror(file.stream)) refuse_save(path, reason_of(error), existed);
        throw;
    }
    if (std::fflush(file.stream) != 0 || !synced(file.fd)) {
        refuse_save(path, reason_of(errno), existed);
    }
    FILE* stream = file.stream;
    file.stream = nullptr;
    file.fd = -1;
    if (std::fclose(stream) != 0) refuse_save(path, reason_of(errno), existed);
    if (before_place) before_place(file.name);
    if (::rename(file.name.c_str(), target.c_str()) != 0) {
        const int error = errno;
        refuse_save(path, "cannot replace it (" + reason_of(error) + ")", existed);
    }
    file.placed = true;
    sync_dir(dir_of(target));
}

FILE* open_for_reading(const std::string& path)
{
    std::string refused;
    FILE* f = nuvik::open_regular_file(path, &refused);
    if (f != nullptr) return f;
    if (!refused.empty()) {
        throw Rcpp::exception(("cannot load '" + path + "': it is " + refused +
                               ", not a regular file").c_str());
    }
    throw Rcpp::exception(("cannot open '" + path + "' for reading").c_str());
}

std::vector<double> file_identity(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::vector<double>();
    return {static_cast<double>(st.st_dev), static_cast<double>(st.st_ino),
            static_cast<double>(st.st_size)};
}

namespace {

const std::uint64_t kSumPrime1 = 0x9E3779B185EBCA87ULL;
const std::uint64_t kSumPrime2 = 0xC2B2AE3D27D4EB4FULL;

inline std::uint64_t rotate_left(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

inline std::uint64_t sum_round(std::uint64_t h, std::uint64_t word)
{
    return rotate_left(h + word * kSumPrime2, 31) * kSumPrime1;
}

}  // namespace

std::string file_checksum(const std::string& path)
{
    FILE* f = open_for_reading(path);
    nuvik::FileCloser closer = {f};
    // Four lanes over 32-byte blocks, so the multiplications overlap; the
    // bytes after the last whole block, and the length, end the sum.
    std::uint64_t lane[4] = {kSumPrime1, kSumPrime2, ~kSumPrime1, ~kSumPrime2};
    std::vector<unsigned char> buffer(std::size_t(1) << 20);
    std::uint64_t length = 0, tail = 0;
    int tail_bytes = 0;
    for (;;) {
        const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), f);
        if (got == 0) break;
        length += got;
        std::size_t i = 0;
        if (tail_bytes == 0) {
            for (; i + 32 <= got; i += 32) {
                std::uint64_t w[4];
                std::memcpy(w, buffer.data() + i, 32);
                for (int j = 0; j < 4; ++j) lane[j] = sum_round(lane[j], w[j]);
            }
        }
        // Whatever does not fill a block goes byte by byte, in order.
        for (; i < got; ++i) {
            tail = (tail << 8) | buffer[i];
            if (++tail_bytes == 8) {
                lane[0] = sum_round(lane[0], tail);
                tail = 0;
                tail_bytes = 0;
            }
        }
        if (got < buffer.size()) break;
    }
    if (std::ferror(f)) throw Rcpp::exception(("cannot read '" + path + "'").c_str());
    std::uint64_t h = rotate_left(lane[0], 1) + rotate_left(lane[1], 7) + rotate_left(lane[2], 12) +
                      rotate_left(lane[3], 18);
    h = sum_round(h ^ tail, length + static_cast<std::uint64_t>(tail_bytes));
    h ^= h >> 33;
    h *= kSumPrime2;
    h ^= h >> 29;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    return hex;
}

void write_checksum_beside(const std::string& path, const std::string& new_file)
{
    const std::string side = path + ".sum";
    try {
        const std::vector<double> id = file_identity(new_file);
        if (id.size() != 3) throw std::runtime_error("no regular file");
        const std::string sum = file_checksum(new_file);
        char tied[200];
        std::snprintf(tied, sizeof tied, "kelvor file %.0f %.0f %.0f\n", id[0], id[1], id[2]);
        const std::string text = "kelvor sum " + sum + "\n" + tied;
        write_whole_file(side, [&text](FILE* f) {
            if (std::fwrite(text.data(), 1, text.size(), f) != text.size()) {
                throw std::runtime_error("short write");
            }
        });
    } catch (...) {
        struct stat st;
        if (::lstat(side.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(side.c_str());
    }
}

}  // namespace kelvor
