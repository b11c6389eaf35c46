#ifndef NUVIK_FILE_CLOSER_H
#define NUVIK_FILE_CLOSER_H

// FileCloser: closes a C stream on every path out of a scope, also when a
// check or a load throws. Part of the io floor: it includes nothing above core/.

#include <cstdio>

namespace nuvik {

// An aggregate, so that `FileCloser closer = {f};` holds a stream just
// opened; a null stream is left alone.
struct FileCloser {
    FILE* f;
    ~FileCloser() { if (f) std::fclose(f); }
};

}  // namespace nuvik

#endif
