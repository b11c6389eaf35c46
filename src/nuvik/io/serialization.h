#ifndef NUVIK_SERIALIZATION_H
#define NUVIK_SERIALIZATION_H

// The archives of index files, and the engine's one reader of outside bytes.
// Every value is stored with its in-memory width, little-endian, without
// padding; a vector is its element count (8 bytes) and then its elements.
// One `operator&` writes on a SaveArchive and reads on a LoadArchive, so a
// kind's `serialize(Archive&)` is written once for both directions.
//
// A file is untrusted input: the load archive knows how many bytes the
// stream still holds, so no count read from it can make the loader allocate
// more than the rest of the stream could fill. A stream that ends early is
// "Error loading from file"; content no saved index can hold is "Invalid
// index file: ..." (require_valid).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>

#ifndef _WIN32
#include <sys/types.h>
#endif

#include "../core/DynamicBitset.h"
#include "../core/general.h"
#include "IndexHeader.h"

namespace nuvik {
namespace serialization {

static_assert(sizeof(int) == 4 && sizeof(unsigned int) == 4 && sizeof(float) == 4 &&
                  sizeof(double) == 8 && sizeof(std::size_t) == 8,
              "index files store int, float in 4 bytes and size_t, double in 8");

[[noreturn]] inline void fail_short_read() { throw NUVIKException("Error loading from file"); }

[[noreturn]] inline void fail_write() { throw NUVIKException("Error writing to file"); }

// Rejects a file whose content no saved index can hold.
inline void require_valid(bool condition, const char* what)
{
    if (!condition) throw NUVIKException(std::string("Invalid index file: ") + what);
}

namespace detail {

#if defined(__BYTE_ORDER__) && defined(__ORDER_BIG_ENDIAN__) && \
    __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
const bool host_little_endian = false;
#else
const bool host_little_endian = true;
#endif

// Numbers and enumerations: stored as their own bytes. bool is not plain,
// since a byte other than 0 or 1 must not become a bool.
template <typename T>
struct is_plain
    : std::integral_constant<bool, (std::is_arithmetic<T>::value || std::is_enum<T>::value) &&
                                       !std::is_same<T, bool>::value> {};

template <typename T>
inline void swap_bytes(T& value)
{
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    std::reverse(bytes, bytes + sizeof(T));
    std::memcpy(&value, bytes, sizeof(T));
}

// A file is read and written by one thread at a time, value by value:
// where the C library offers them, the calls that skip the stream's lock.
inline std::size_t read_stream(void* bytes, std::size_t n, FILE* f)
{
#if defined(__GLIBC__)
    return fread_unlocked(bytes, 1, n, f);
#else
    return std::fread(bytes, 1, n, f);
#endif
}

inline std::size_t write_stream(const void* bytes, std::size_t n, FILE* f)
{
#if defined(__GLIBC__)
    return fwrite_unlocked(bytes, 1, n, f);
#else
    return std::fwrite(bytes, 1, n, f);
#endif
}

#ifdef _WIN32
typedef long long file_offset;
inline file_offset tell(FILE* f) { return _ftelli64(f); }
inline int seek(FILE* f, file_offset at, int whence) { return _fseeki64(f, at, whence); }
#else
typedef off_t file_offset;
inline file_offset tell(FILE* f) { return ftello(f); }
inline int seek(FILE* f, file_offset at, int whence) { return fseeko(f, at, whence); }
#endif

// Bytes from the stream's position to its end; the position is kept.
inline std::size_t bytes_left(FILE* stream)
{
    const file_offset here = tell(stream);
    if (here < 0 || seek(stream, 0, SEEK_END) != 0) {
        throw NUVIKException("Cannot load an index from a stream of unknown length");
    }
    const file_offset end = tell(stream);
    if (seek(stream, here, SEEK_SET) != 0 || end < 0) {
        throw NUVIKException("Cannot load an index from a stream of unknown length");
    }
    return end > here ? static_cast<std::size_t>(end - here) : 0;
}

}  // namespace detail

// How one type is written and read; `operator&` of both archives goes
// through it. The general form is for classes with a `serialize(Archive&)`
// member; specialisations below cover numbers, bool, vectors and the bit set.
template <typename T, typename Enable = void>
struct Serializer;

// What both archives hold: the object being serialized (set by the index's
// serialize to the index itself), the stream, and whether the archive owns
// the stream, which archives made from a FILE* never do.
class StreamArchive {
public:
    void setObject(void* object) { object_ = object; }

    template <typename T>
    T* getObject() const
    {
        return static_cast<T*>(object_);
    }

protected:
    explicit StreamArchive(FILE* stream) : object_(nullptr), stream_(stream), own_stream_(false) {}

    ~StreamArchive()
    {
        if (own_stream_) std::fclose(stream_);
    }

    void* object_;
    FILE* stream_;
    bool own_stream_;

private:
    StreamArchive(const StreamArchive&);
    StreamArchive& operator=(const StreamArchive&);
};

class OutputArchive : public StreamArchive {
public:
    static const bool is_loading = false;

protected:
    explicit OutputArchive(FILE* stream) : StreamArchive(stream) {}
};

class InputArchive : public StreamArchive {
public:
    static const bool is_loading = true;

protected:
    explicit InputArchive(FILE* stream) : StreamArchive(stream) {}
};

// Writes from the stream's position on. A failed write is a NUVIKException,
// so a full disk cannot leave a silently truncated file.
class SaveArchive : public OutputArchive {
public:
    explicit SaveArchive(FILE* stream) : OutputArchive(stream) {}

    template <typename T>
    SaveArchive& operator&(const T& value)
    {
        Serializer<T>::save(*this, value);
        return *this;
    }

    // `count` plain values, without a count before them.
    template <typename T>
    void values(const T* data, std::size_t count)
    {
        static_assert(detail::is_plain<T>::value, "only numbers are written as arrays");
        if (detail::host_little_endian) {
            write(data, count * sizeof(T));
            return;
        }
        for (std::size_t i = 0; i < count; ++i) {
            T value = data[i];
            detail::swap_bytes(value);
            write(&value, sizeof(T));
        }
    }

    // A bound and a poll that matter only when reading.
    void expect(std::size_t, std::size_t) const {}
    void setPoll(void (*)()) {}

    // Pushes everything to the stream; fails if any write failed.
    void flush()
    {
        if (std::fflush(stream_) != 0 || std::ferror(stream_)) fail_write();
    }

private:
    void write(const void* bytes, std::size_t n)
    {
        if (n != 0 && detail::write_stream(bytes, n, stream_) != n) fail_write();
    }
};

// Reads from the stream's position on; the length of what follows is
// measured once, when the archive is made.
class LoadArchive : public InputArchive {
public:
    // Run between the chunks of a long read (an interrupt check of the
    // caller's, which may throw); the archives themselves know no host.
    typedef void (*Poll)();

    explicit LoadArchive(FILE* stream)
        : InputArchive(stream), remaining_(detail::bytes_left(stream)), poll_(nullptr), unpolled_(0) {}

    // `poll` runs once per kPollBytes read, also inside one large read.
    void setPoll(Poll poll) { poll_ = poll; }

    template <typename T>
    LoadArchive& operator&(T& value)
    {
        Serializer<T>::load(*this, value);
        return *this;
    }

    template <typename T>
    void values(T* data, std::size_t count)
    {
        static_assert(detail::is_plain<T>::value, "only numbers are read as arrays");
        expect(count, sizeof(T));
        read(data, count * sizeof(T));
        if (!detail::host_little_endian) {
            for (std::size_t i = 0; i < count; ++i) detail::swap_bytes(data[i]);
        }
    }

    // Call before allocating for `count` items stored in at least `width`
    // bytes each: a count the rest of the stream cannot hold is a short read.
    void expect(std::size_t count, std::size_t width) const
    {
        if (width != 0 && count > remaining_ / width) fail_short_read();
    }

    std::size_t remaining() const { return remaining_; }

    static const std::size_t kPollBytes = std::size_t(1) << 22;

private:
    void read(void* bytes, std::size_t n)
    {
        if (n > remaining_) fail_short_read();
        if (n < kPollBytes - unpolled_) {  // most reads: no poll falls due
            if (n != 0 && detail::read_stream(bytes, n, stream_) != n) fail_short_read();
            remaining_ -= n;
            unpolled_ += n;
            return;
        }
        readPolled(bytes, n);
    }

    void readPolled(void* bytes, std::size_t n)
    {
        unsigned char* at = static_cast<unsigned char*>(bytes);
        while (n > 0) {
            const std::size_t part = std::min(n, kPollBytes - unpolled_);
            if (detail::read_stream(at, part, stream_) != part) fail_short_read();
            remaining_ -= part;
            at += part;
            n -= part;
            unpolled_ += part;
            if (unpolled_ == kPollBytes) {
                unpolled_ = 0;
                if (poll_ != nullptr) poll_();
            }
        }
    }

    std::size_t remaining_;
    Poll poll_;
    std::size_t unpolled_;  // bytes read since poll_ last ran
};

template <typename T, typename Enable>
struct Serializer {
    static void save(SaveArchive& ar, const T& value) { const_cast<T&>(value).serialize(ar); }
    static void load(LoadArchive& ar, T& value) { value.serialize(ar); }
};

template <typename T>
struct Serializer<T, typename std::enable_if<detail::is_plain<T>::value>::type> {
    static void save(SaveArchive& ar, const T& value) { ar.values(&value, 1); }
    static void load(LoadArchive& ar, T& value) { ar.values(&value, 1); }
};

template <>
struct Serializer<bool> {
    static void save(SaveArchive& ar, const bool& value)
    {
        const unsigned char byte = value ? 1 : 0;
        ar.values(&byte, 1);
    }
    static void load(LoadArchive& ar, bool& value)
    {
        unsigned char byte;
        ar.values(&byte, 1);
        require_valid(byte <= 1, "a flag byte is neither 0 nor 1");
        value = byte == 1;
    }
};

// Plain elements are read in one block once the count is known to fit;
// other elements one by one, so that memory grows only with what was read.
template <typename T, typename A>
struct Serializer<std::vector<T, A> > {
    static void save(SaveArchive& ar, const std::vector<T, A>& v)
    {
        const std::size_t count = v.size();
        ar & count;
        if (detail::is_plain<T>::value) {
            writePlain(ar, v, detail::is_plain<T>());
            return;
        }
        for (std::size_t i = 0; i < count; ++i) ar & static_cast<const T&>(v[i]);
    }

    static void load(LoadArchive& ar, std::vector<T, A>& v)
    {
        std::size_t count;
        ar & count;
        if (detail::is_plain<T>::value) {
            readPlain(ar, v, count, detail::is_plain<T>());
            return;
        }
        ar.expect(count, 1);
        v.clear();
        for (std::size_t i = 0; i < count; ++i) {
            T element = T();
            ar & element;
            v.push_back(element);
        }
    }

private:
    static void writePlain(SaveArchive& ar, const std::vector<T, A>& v, std::true_type)
    {
        if (!v.empty()) ar.values(&v[0], v.size());
    }
    static void writePlain(SaveArchive&, const std::vector<T, A>&, std::false_type) {}

    static void readPlain(LoadArchive& ar, std::vector<T, A>& v, std::size_t count, std::true_type)
    {
        ar.expect(count, sizeof(T));
        v.resize(count);
        if (count > 0) ar.values(&v[0], count);
    }
    static void readPlain(LoadArchive&, std::vector<T, A>&, std::size_t, std::false_type) {}
};

// Its size, then its words as a vector. The words are kept exactly, bits past
// the size included, so that a loaded index saves to the same bytes.
template <>
struct Serializer<DynamicBitset> {
    static void save(SaveArchive& ar, const DynamicBitset& bits)
    {
        const std::size_t size = bits.size();
        ar & size & bits.words();
    }

    static void load(LoadArchive& ar, DynamicBitset& bits)
    {
        std::size_t size;
        std::vector<std::uint64_t> words;
        ar & size & words;
        require_valid(words.size() == size / 64 + 1, "a bit set has the wrong number of words");
        DynamicBitset loaded;
        loaded.resize(size);
        for (std::size_t w = 0; w < words.size(); ++w) {
            for (std::size_t b = 0; b < 64; ++b) {
                if ((words[w] >> b) & 1) loaded.set(w * 64 + b);
            }
        }
        bits = loaded;
    }
};

// The 56-byte header at the stream's position and the 8 bytes after it;
// false when the stream holds fewer than 64 bytes.
inline bool read_index_header(FILE* stream, IndexHeader& header)
{
    LoadArchive ar(stream);
    if (ar.remaining() < 64) return false;
    ar & header;
    unsigned char unused[8];
    ar.values(unused, sizeof(unused));
    return true;
}

}  // namespace serialization
}  // namespace nuvik

#endif
