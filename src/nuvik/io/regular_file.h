#ifndef NUVIK_REGULAR_FILE_H
#define NUVIK_REGULAR_FILE_H

// Opening an index file for reading: only a regular file is opened, so that
// a FIFO, a device or a directory is refused without blocking or touching it.

#include <cstdio>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nuvik {

// What a file of this mode is, in words ("a FIFO"), or "" for a regular file.
inline const char* non_regular_kind(mode_t mode)
{
    if (S_ISREG(mode)) return "";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "a special file";
}

// `path` open for reading ("rb") when it names a regular file (through any
// links); else null, with `refused` (when given) set to what it names, or
// left empty when it cannot be opened at all. The name is looked at first,
// without opening it; the open itself does not wait (a FIFO put there in the
// meantime is refused by the check of what was opened).
inline FILE* open_regular_file(const std::string& path, std::string* refused = nullptr)
{
    struct stat named;
    if (::stat(path.c_str(), &named) != 0) return nullptr;
    const char* kind = non_regular_kind(named.st_mode);
    if (*kind == '\0') {
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
        if (fd < 0) return nullptr;
        struct stat opened;
        const bool known = ::fstat(fd, &opened) == 0;
        if (known) kind = non_regular_kind(opened.st_mode);
        if (known && *kind == '\0' &&
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0) {
            FILE* f = ::fdopen(fd, "rb");
            if (f != nullptr) return f;
        }
        ::close(fd);
        if (*kind == '\0') return nullptr;
    }
    if (refused != nullptr) *refused = kind;
    return nullptr;
}

}  // namespace nuvik

#endif
