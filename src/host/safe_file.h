#ifndef KELVOR_SAFE_FILE_H
#define KELVOR_SAFE_FILE_H

// Index files on disk: written all or nothing (a new file beside the path,
// renamed over it once complete and synced), and read only when regular.

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace kelvor {

// The name every new file of a save carries until it replaces the path,
// after the path's own name: "index.idx.kelvor-save-Ab12Cd". Only a process
// killed part way through a save leaves one behind.
extern const char* const SAVE_MARK;

// Writes the file at `path` with `write`, which fills the stream it is given
// and throws on a failure. Either `path` ends up naming a complete new file,
// or, after an R error, it names what it named before and nothing is left
// behind. A symbolic link is followed: the file it points to is replaced and
// the link kept. A path naming a directory, a device, a FIFO or a socket is
// refused and left alone. The new file gets the permissions of the file it
// replaces (and its owner where allowed), or those fopen() would give.
//
// `before_place`, if set, runs on the complete new file, by its name, just
// before the rename; what it throws fails the save like a failed write.
typedef std::function<void(const std::string&)> BeforePlace;
void write_whole_file(const std::string& path, const std::function<void(FILE*)>& write,
                      const BeforePlace& before_place = BeforePlace());

// Writes "<path>.sum", the checksum of the complete file `new_file` with
// its device, inode and size, for the file about to replace `path`:
// before it does, so that a checksum is never tied to an inode that a
// later file may reuse (each save's checksum is in place before its file
// is). A checksum that cannot be written is no error: an older one is
// removed instead, so that it cannot speak for this file.
void write_checksum_beside(const std::string& path, const std::string& new_file);

// `path` open for reading ("rb"); an R error naming the path when it names
// no regular file, or cannot be opened. A FIFO is refused without waiting.
FILE* open_for_reading(const std::string& path);

// What tells one file from another that replaced it at the same path: its
// device, inode and size, or nothing when `path` names no regular file.
// A save always makes a new file, so these change with every save.
std::vector<double> file_identity(const std::string& path);

// A 64-bit checksum of the whole file at `path`, as 16 hex digits: read at
// the speed of the disk, so checking it costs about one more read.
std::string file_checksum(const std::string& path);

}  // namespace kelvor

#endif
