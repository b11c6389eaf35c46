// The handle of an index object as an ALTREP class: its serialized state is
// the index file's bytes (written into memory only while R serializes it,
// through a stream of the C library), its revival a load of those bytes.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "index_object.h"
#include "index_travel.h"

#include <R_ext/Altrep.h>  // after R's own headers, which it needs

namespace kelvor {

namespace {

R_altrep_class_t handle_class;

// What the serialized state of a handle holds: this format's name and
// version, then the threads of the index's rebuilds and its file's bytes
// (a list of raw vectors, read in turn), or, for a handle that held no
// index, why.
const char* const kFormat = "kelvor index";
const int kVersion = 1;

// The bytes of an index file in chunks of kChunkBytes (the last one
// shorter): written in one pass of the engine, and copied chunk by chunk
// into R's raw vectors, so that serializing holds one copy of the file
// (and one chunk) beside the index, never two.
const std::size_t kChunkBytes = std::size_t(1) << 23;

struct ChunkSink {
    std::vector<std::unique_ptr<unsigned char[]> > chunks;
    std::size_t last_used;  // bytes of the last chunk written
    std::size_t total;
    bool out_of_memory;
};

// A failed allocation is a failed write (no exception crosses the C
// library's stream code); the caller then reports the memory.
ssize_t sink_write(void* cookie, const char* buf, size_t n)
{
    ChunkSink* sink = static_cast<ChunkSink*>(cookie);
    const size_t asked = n;
    while (n > 0) {
        if (sink->chunks.empty() || sink->last_used == kChunkBytes) {
            try {
                sink->chunks.emplace_back(new unsigned char[kChunkBytes]);
            } catch (const std::bad_alloc&) {
                sink->out_of_memory = true;
                errno = ENOMEM;
                return -1;
            }
            sink->last_used = 0;
        }
        const size_t part = std::min(n, kChunkBytes - sink->last_used);
        std::memcpy(sink->chunks.back().get() + sink->last_used, buf, part);
        sink->last_used += part;
        sink->total += part;
        buf += part;
        n -= part;
    }
    return static_cast<ssize_t>(asked);
}

// The index file of `object`, with its points, as raw vectors of R.
Rcpp::List file_chunks(const IndexObject& object)
{
    ChunkSink sink = {{}, 0, 0, false};
    {
        cookie_io_functions_t io = {nullptr, sink_write, nullptr, nullptr};
        FILE* f = fopencookie(&sink, "wb", io);
        if (f == nullptr) throw std::bad_alloc();
        nuvik::FileCloser closer = {f};
        try {
            object.write(f, true);
        } catch (...) {
            if (sink.out_of_memory) throw std::bad_alloc();
            throw;
        }
    }
    if (sink.out_of_memory) throw std::bad_alloc();
    Rcpp::List chunks(sink.chunks.size());
    for (std::size_t i = 0; i < sink.chunks.size(); ++i) {
        const std::size_t size = i + 1 < sink.chunks.size() ? kChunkBytes : sink.last_used;
        Rcpp::RawVector bytes(Rcpp::no_init(static_cast<R_xlen_t>(size)));
        std::memcpy(RAW(bytes), sink.chunks[i].get(), size);
        sink.chunks[i].reset();
        chunks[i] = bytes;
    }
    return chunks;
}

// The raw vectors of a state read back as one stream, from its start.
struct ChunkSource {
    std::vector<const unsigned char*> data;
    std::vector<std::size_t> starts;  // offset of each chunk; then the total
    std::size_t pos;
};

ssize_t source_read(void* cookie, char* buf, size_t n)
{
    ChunkSource* source = static_cast<ChunkSource*>(cookie);
    size_t done = 0;
    while (done < n && source->pos < source->starts.back()) {
        // The chunk that holds pos: the last that starts at or before it.
        const std::size_t c = static_cast<std::size_t>(
            std::upper_bound(source->starts.begin(), source->starts.end(), source->pos) -
            source->starts.begin()) - 1;
        const std::size_t within = source->pos - source->starts[c];
        const std::size_t part = std::min(n - done, source->starts[c + 1] - source->pos);
        std::memcpy(buf + done, source->data[c] + within, part);
        done += part;
        source->pos += part;
    }
    return static_cast<ssize_t>(done);
}

int source_seek(void* cookie, off64_t* offset, int whence)
{
    ChunkSource* source = static_cast<ChunkSource*>(cookie);
    const off64_t base = whence == SEEK_SET ? 0
                         : whence == SEEK_CUR ? static_cast<off64_t>(source->pos)
                                              : static_cast<off64_t>(source->starts.back());
    const off64_t to = base + *offset;
    if (to < 0) {
        errno = EINVAL;
        return -1;
    }
    source->pos = static_cast<std::size_t>(to);
    *offset = to;
    return 0;
}

SEXP dead_handle(const std::string& why)
{
    SEXP reason = PROTECT(Rf_mkString(why.c_str()));
    SEXP handle = R_new_altrep(handle_class, R_NilValue, reason);
    UNPROTECT(1);
    return handle;
}

// The state R writes for a handle.
SEXP handle_state(SEXP handle)
{
BEGIN_RCPP
    const std::string why = handle_failure(handle);
    if (!why.empty()) {
        return Rcpp::List::create(Rcpp::Named("format") = kFormat,
                                  Rcpp::Named("version") = kVersion, Rcpp::Named("reason") = why);
    }
    const IndexObject& object = index_object(handle);
    Rcpp::List file = file_chunks(object);
    return Rcpp::List::create(Rcpp::Named("format") = kFormat, Rcpp::Named("version") = kVersion,
                              Rcpp::Named("cores") = object.buildCores(),
                              Rcpp::Named("file") = file);
END_RCPP
}

bool is_scalar(SEXP x, int type) { return TYPEOF(x) == type && XLENGTH(x) == 1; }

// The handle of the index a state holds; R_NilValue and `why` set when it
// holds none that can be loaded (`carried` when it held none already).
// Throws what the load throws.
SEXP revive(SEXP state, std::string& why, bool& carried)
{
    const char* const damaged = "its serialized copy is damaged (it is no kelvor index copy)";
    if (TYPEOF(state) != VECSXP || XLENGTH(state) < 3 ||
        !is_scalar(VECTOR_ELT(state, 0), STRSXP) || !is_scalar(VECTOR_ELT(state, 1), INTSXP) ||
        std::strcmp(CHAR(STRING_ELT(VECTOR_ELT(state, 0), 0)), kFormat) != 0) {
        why = damaged;
        return R_NilValue;
    }
    const int version = INTEGER(VECTOR_ELT(state, 1))[0];
    if (version > kVersion) {
        why = tfm::format("it was serialized by a newer kelvor (copy format %d, this kelvor reads "
                          "%d): update kelvor where it is read", version, kVersion);
        return R_NilValue;
    }
    if (version < 1) {
        why = damaged;
        return R_NilValue;
    }
    // A handle that held no index travels as such.
    if (is_scalar(VECTOR_ELT(state, 2), STRSXP)) {
        why = CHAR(STRING_ELT(VECTOR_ELT(state, 2), 0));
        carried = true;
        return R_NilValue;
    }
    const SEXP cores = VECTOR_ELT(state, 2);
    const SEXP file = XLENGTH(state) == 4 ? VECTOR_ELT(state, 3) : R_NilValue;
    if (!is_scalar(cores, INTSXP) || TYPEOF(file) != VECSXP) {
        why = damaged;
        return R_NilValue;
    }
    ChunkSource source = {{}, {0}, 0};
    for (R_xlen_t i = 0; i < XLENGTH(file); ++i) {
        const SEXP chunk = VECTOR_ELT(file, i);
        if (TYPEOF(chunk) != RAWSXP) {
            why = damaged;
            return R_NilValue;
        }
        source.data.push_back(RAW(chunk));
        source.starts.push_back(source.starts.back() + static_cast<std::size_t>(XLENGTH(chunk)));
    }
    cookie_io_functions_t io = {source_read, nullptr, source_seek, nullptr};
    FILE* f = fopencookie(&source, "rb", io);
    if (f == nullptr) throw std::bad_alloc();
    nuvik::FileCloser closer = {f};
    return index_pointer(IndexObject::load(f, R_NilValue, INTEGER(cores)[0]));
}

// R reads a handle back: bytes that cannot be loaded leave a handle that
// says why (with a warning), so that the rest of what R reads (a workspace,
// a worker's task) still arrives; an interrupt stops the read.
SEXP revive_handle(SEXP, SEXP state)
{
    std::string why;
    SEXP handle = R_NilValue;
    bool interrupted = false, carried = false;
    try {
        handle = revive(state, why, carried);
    } catch (const nuvik::Interrupted&) {
        interrupted = true;
    } catch (const std::exception& e) {
        why = std::string("its serialized copy could not be revived: ") + e.what();
    } catch (...) {
        why = "its serialized copy could not be revived";
    }
    if (interrupted) Rf_onintr();
    if (handle != R_NilValue) return handle;
    handle = PROTECT(dead_handle(why));
    if (!carried) Rf_warningcall(R_NilValue, "a kelvor index holds no search index: %s", why.c_str());
    UNPROTECT(1);
    return handle;
}

// A copy of a handle is the same index (indexes have reference semantics).
SEXP duplicate_handle(SEXP handle, Rboolean)
{
    return R_new_altrep(handle_class, R_altrep_data1(handle), R_altrep_data2(handle));
}

R_xlen_t handle_length(SEXP) { return 0; }

// R may ask where the (no) elements are.
void* handle_data(SEXP, Rboolean)
{
    static Rbyte none = 0;
    return &none;
}

const void* handle_data_or_null(SEXP handle) { return handle_data(handle, FALSE); }

Rboolean inspect_handle(SEXP handle, int, int, int, void (*)(SEXP, int, int, int))
{
    const std::string why = handle_failure(handle);
    Rprintf(" kelvor index handle: %s\n", why.empty() ? "holds an index" : why.c_str());
    return TRUE;
}

}  // namespace

void register_index_travel(DllInfo* dll)
{
    handle_class = R_make_altraw_class("kelvor_index_handle", "kelvor", dll);
    R_set_altrep_Serialized_state_method(handle_class, handle_state);
    R_set_altrep_Unserialize_method(handle_class, revive_handle);
    R_set_altrep_Duplicate_method(handle_class, duplicate_handle);
    R_set_altrep_Length_method(handle_class, handle_length);
    R_set_altrep_Inspect_method(handle_class, inspect_handle);
    R_set_altvec_Dataptr_method(handle_class, handle_data);
    R_set_altvec_Dataptr_or_null_method(handle_class, handle_data_or_null);
}

SEXP travelling_handle(SEXP xp)
{
    return R_new_altrep(handle_class, xp, R_NilValue);
}

SEXP handle_pointer(SEXP handle)
{
    if (R_altrep_inherits(handle, handle_class)) return R_altrep_data1(handle);
    return TYPEOF(handle) == EXTPTRSXP ? handle : R_NilValue;
}

std::string handle_failure(SEXP handle)
{
    if (R_altrep_inherits(handle, handle_class)) {
        const SEXP reason = R_altrep_data2(handle);
        if (R_altrep_data1(handle) != R_NilValue || !is_scalar(reason, STRSXP)) return std::string();
        return CHAR(STRING_ELT(reason, 0));
    }
    // A bare pointer is the handle of kelvor before indexes travelled.
    if (TYPEOF(handle) == EXTPTRSXP) {
        return R_ExternalPtrAddr(handle) != nullptr
                   ? std::string()
                   : "it was serialized by an earlier kelvor, which kept no search index in it: "
                     "build it again, or keep indexes with SaveIndex() and LoadIndex()";
    }
    // Version 2 of R's format writes the handle as an ordinary empty vector.
    if (TYPEOF(handle) == RAWSXP && XLENGTH(handle) == 0) {
        return "it was serialized in version 2 of R's format, which keeps no search index: "
               "serialize indexes in version 3, the default of saveRDS(), save() and serialize()";
    }
    return std::string();
}

}  // namespace kelvor
