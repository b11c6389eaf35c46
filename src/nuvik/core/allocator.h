#ifndef NUVIK_ALLOCATOR_H
#define NUVIK_ALLOCATOR_H

// Memory for tree nodes: the pool that releases a tree at once, and the
// huge-page hint for large blocks. Core vocabulary: includes nothing of the engine.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace nuvik {

// Asks the system to back the whole 2 MB pages within [p, p + bytes) with
// huge pages, for a large block not yet written: paging it in then costs a
// fault per 2 MB rather than one per 4 kB. Only a hint, which blocks of less
// than 4 MB and systems without it go without.
inline void advise_huge_pages(void* p, std::size_t bytes)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const std::uintptr_t huge = std::uintptr_t(1) << 21;
    if (p == nullptr || bytes < 2 * huge) return;
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t begin = (start + huge - 1) & ~(huge - 1);
    const std::uintptr_t end = (start + bytes) & ~(huge - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

// v.reserve(n), a new block advised as above.
template <typename Vector>
void reserve_large(Vector& v, std::size_t n)
{
    if (v.capacity() >= n) return;
    v.reserve(n);
    advise_huge_pages(v.data(), n * sizeof(typename Vector::value_type));
}

// Block allocator for tree nodes: allocations are consecutive 16-byte
// multiples within a block; everything is released at once by free().
// The first word of every block links to the block obtained before it.
class PooledAllocator {
    static const int WORDSIZE = 16;
    static const int BLOCKSIZE = 8192;
    static const int LINKSIZE = 8;

public:
    int remaining_;      // bytes still free in the current block
    void* blocks_;       // the most recent block
    char* next_;         // start of the next allocation in the current block
    int block_size_;
    int used_bytes_;     // bytes handed out, in whole granules
    int wasted_bytes_;   // bytes abandoned at the ends of blocks

    PooledAllocator()
        : remaining_(0), blocks_(nullptr), next_(nullptr), block_size_(BLOCKSIZE),
          used_bytes_(0), wasted_bytes_(0) {}

    ~PooledAllocator() { free(); }

    void free()
    {
        while (blocks_ != nullptr) {
            void* prev = *static_cast<void**>(blocks_);
            std::free(blocks_);
            blocks_ = prev;
        }
        next_ = nullptr;
        remaining_ = 0;
        used_bytes_ = 0;
        wasted_bytes_ = 0;
    }

    // A failure of the system allocator is reported as std::bad_alloc.
    void* allocateMemory(int size)
    {
        int s = (size + (WORDSIZE - 1)) & ~(WORDSIZE - 1);
        if (s > remaining_) {
            wasted_bytes_ += remaining_;
            int blocksize = (s + LINKSIZE + WORDSIZE - 1 >= BLOCKSIZE)
                                ? s + LINKSIZE + WORDSIZE - 1 : BLOCKSIZE;
            void* m = std::malloc(blocksize);
            if (m == nullptr) throw std::bad_alloc();
            *static_cast<void**>(m) = blocks_;
            blocks_ = m;
            remaining_ = blocksize - LINKSIZE;
            next_ = static_cast<char*>(m) + LINKSIZE;
        }
        void* rloc = next_;
        next_ += s;
        remaining_ -= s;
        used_bytes_ += s;
        return rloc;
    }

    // A request served by a block of its own, linked behind the current
    // block so that the rest of the current block stays in use: for a
    // request of a good part of a block, which would otherwise abandon what
    // the current block has left. Counted in used_bytes_ as any request.
    void* allocateAside(int size)
    {
        int s = (size + (WORDSIZE - 1)) & ~(WORDSIZE - 1);
        void* m = std::malloc(static_cast<std::size_t>(s) + LINKSIZE);
        if (m == nullptr) throw std::bad_alloc();
        if (blocks_ == nullptr) {
            *static_cast<void**>(m) = nullptr;
            blocks_ = m;  // remaining_ stays 0: the next request starts a block
        } else {
            *static_cast<void**>(m) = *static_cast<void**>(blocks_);
            *static_cast<void**>(blocks_) = m;
        }
        used_bytes_ += s;
        return static_cast<char*>(m) + LINKSIZE;
    }

    template <typename T>
    T* allocate(std::size_t count = 1)
    {
        return static_cast<T*>(allocateMemory(static_cast<int>(sizeof(T) * count)));
    }

private:
    PooledAllocator(const PooledAllocator&);
    PooledAllocator& operator=(const PooledAllocator&);
};

}  // namespace nuvik

// Placement form used by the tree kinds: `new (pool) Node()` value-initializes
// the node (zero fields, null children) in pool storage.
inline void* operator new(std::size_t size, nuvik::PooledAllocator& allocator)
{
    return allocator.allocateMemory(static_cast<int>(size));
}

// Called only if a node constructor throws; the pool reclaims nothing singly.
inline void operator delete(void*, nuvik::PooledAllocator&) {}

#endif
