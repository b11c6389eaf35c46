// The search machinery of the lowest floor (nuvik/core/) that the kinds use:
// the branch heap, the pooled allocator, and the random source on R's generator.
#include "nuvik/instances.h"
#include "test-helpers.h"

#include <testthat.h>

#include <vector>

using namespace nuvik;

using namespace test_helpers;

namespace {

// Drains the source up to its -1 end mark. It is taken by reference because next() advances it, so
// the caller can go on to check that it stays exhausted.
std::vector<int> permutation(UniqueRandom& u)
{
    std::vector<int> out;
    for (int v = u.next(); v != -1; v = u.next()) out.push_back(v);
    return out;
}

// A double and two pointers take 24 bytes with 8-byte pointers, which the pool rounds up to 32.
// The byte total in the placement new test depends on this size.
struct Node {
    double value;
    Node* child[2];
};

}  // namespace

context("branch heap")
{
    test_that("a full heap drops inserts; extractMin yields ascending keys")
    {
        typedef BranchStruct<Node*, double> Branch;
        Heap<Branch> heap(2);
        heap.insert(Branch(nullptr, 3));
        heap.insert(Branch(nullptr, 1));
        // The key 2 is smaller than the stored 3 and is dropped all the same: a full heap does not
        // trade its worst entry for a better one.
        heap.insert(Branch(nullptr, 2));  // dropped: the heap is full
        expect_true(heap.size() == 2);
        Branch b;
        expect_true(heap.extractMin(b));
        expect_true(b.min_dist_ == 1);
        expect_true(heap.extractMin(b));
        expect_true(b.min_dist_ == 3);
        expect_false(heap.extractMin(b));
        expect_true(b.min_dist_ == 3);  // untouched by the failed extract

        Heap<Branch> wide(8);
        // Eight keys fill the heap exactly, so none is dropped. The key 1 occurs twice, which is
        // why the order check below allows equal neighbours.
        const double keys[] = {5, 1, 4, 1, 3, 9, 2, 6};
        for (int i = 0; i < 8; ++i) wide.insert(Branch(nullptr, keys[i]));
        double last = -1;
        bool ascending = true;
        int n = 0;
        while (wide.extractMin(b)) {
            ascending = ascending && b.min_dist_ >= last;
            last = b.min_dist_;
            ++n;
        }
        expect_true(ascending);
        expect_true(n == 8);
    }
}

context("pooled allocator")
{
    test_that("granules, first block, big requests, waste and free")
    {
        PooledAllocator pool;
        expect_true(pool.remaining_ == 0);
        expect_true(pool.blocks_ == nullptr);
        // The sums below assume this block size, 8 bytes at the start of each block for the link
        // to the next one, and requests rounded up to multiples of 16.
        expect_true(pool.block_size_ == 8192);

        char* a = static_cast<char*>(pool.allocateMemory(1));
        expect_true(pool.used_bytes_ == 16);
        expect_true(pool.remaining_ == 8192 - 8 - 16);  // 8168
        // The first piece starts right after the link word.
        expect_true(a == static_cast<char*>(pool.blocks_) + 8);
        char* b = static_cast<char*>(pool.allocateMemory(16));
        expect_true(b == a + 16);
        char* c = static_cast<char*>(pool.allocateMemory(17));
        expect_true(c == b + 16);
        // Requests of 1, 16 and 17 bytes take 16 + 16 + 32 = 64.
        expect_true(pool.used_bytes_ == 64);
        expect_true(pool.remaining_ == 8184 - 64);
        expect_true(pool.wasted_bytes_ == 0);

        // 8170 bytes: granule 8176, too big for the rest, block of 8176 + 23.
        void* first_block = pool.blocks_;
        pool.allocateMemory(8170);
        // The 8120 bytes left in the old block cannot hold 8176, and they count as waste because
        // the pool moves on for good.
        expect_true(pool.wasted_bytes_ == 8184 - 64);
        expect_true(pool.blocks_ != first_block);
        expect_true(*static_cast<void**>(pool.blocks_) == first_block);  // the link word
        expect_true(pool.remaining_ == 8199 - 8 - 8176);  // 15
        expect_true(pool.used_bytes_ == 64 + 8176);

        // A small request that no longer fits starts a standard block.
        void* big_block = pool.blocks_;
        pool.allocateMemory(16);
        // The 15 bytes left over from the big block are fewer than the 16 asked for, so they join
        // the waste.
        expect_true(pool.wasted_bytes_ == 8184 - 64 + 15);
        expect_true(pool.blocks_ != big_block);
        expect_true(pool.remaining_ == 8184 - 16);

        pool.free();
        expect_true(pool.blocks_ == nullptr);
        expect_true(pool.remaining_ == 0);
        expect_true(pool.used_bytes_ == 0);
        expect_true(pool.wasted_bytes_ == 0);
        // After free() the pool must be usable again and start with a standard block: 8184 - 16 =
        // 8168.
        pool.allocateMemory(8);
        expect_true(pool.blocks_ != nullptr);
        expect_true(pool.remaining_ == 8168);
    }

    test_that("a request aside gets a block of its own and the current block goes on")
    {
        PooledAllocator pool;
        // On an empty pool: the next request still starts a standard block.
        char* lone = static_cast<char*>(pool.allocateAside(100));
        // 100 bytes round up to 112. remaining_ stays 0, so no later request is carved from the
        // block set aside.
        expect_true((pool.used_bytes_ == 112 && pool.remaining_ == 0 && pool.wasted_bytes_ == 0));
        expect_true(lone == static_cast<char*>(pool.blocks_) + 8);
        char* a = static_cast<char*>(pool.allocateMemory(16));
        expect_true((pool.remaining_ == 8168 && pool.wasted_bytes_ == 0));
        void* current = pool.blocks_;
        char* big = static_cast<char*>(pool.allocateAside(5000));
        for (int i = 0; i < 5000; ++i) big[i] = 1;  // all of it is there
        // The block set aside is linked in behind the current one: the head of the chain and its
        // free space do not change, and nothing is wasted.
        expect_true((pool.blocks_ == current && pool.remaining_ == 8168 && pool.wasted_bytes_ == 0));
        expect_true(pool.used_bytes_ == 112 + 16 + 5008);
        char* b = static_cast<char*>(pool.allocateMemory(16));
        expect_true(b == a + 16);
        // Every block stays on the chain: three of them.
        int blocks = 0;
        // Follows the link words, the same chain that free() has to walk. A block missing from it
        // would never be released.
        for (void* p = pool.blocks_; p != nullptr; p = *static_cast<void**>(p)) ++blocks;
        expect_true(blocks == 3);
        pool.free();
        expect_true((pool.blocks_ == nullptr && pool.used_bytes_ == 0));
    }

    test_that("placement new from the pool value-initializes the node")
    {
        PooledAllocator pool;
        // Dirty the first block, then start over so the next node lands on it.
        char* junk = static_cast<char*>(pool.allocateMemory(64));
        for (int i = 0; i < 64; ++i) junk[i] = 0x5a;
        pool.free();
        for (int i = 0; i < 200; ++i) {
            // The parentheses matter: without them the members would keep whatever bytes the
            // pool's memory held. The 64 dirtied bytes span the first two nodes.
            Node* n = new (pool) Node();
            if (n->value != 0 || n->child[0] != nullptr || n->child[1] != nullptr) {
                expect_true(false);
                break;
            }
            // Fills the node with non-zero values, so a later node that overlapped it would not
            // read as zero.
            n->value = 1;
            n->child[0] = n;
        }
        // Each 24-byte node takes a granule of 32, 6400 bytes in all, which fits in one standard
        // block.
        expect_true(pool.used_bytes_ == 200 * 32);
    }
}

context("random source")
{
    test_that("randomIndex and randomReal are R's runif, scaled")
    {
        std::vector<double> u = r_runif(42, 4);
        // Seeding again replays the draws stored in u. The RNGScope must open after this, because
        // it reads R's generator state on entry.
        Rcpp::Function("set.seed")(42);
        int i0, i1;
        double r0, r1;
        {
            Rcpp::RNGScope scope;
            i0 = randomIndex(10);
            i1 = randomIndex(1000);
            r0 = randomReal(2.5);
            r1 = randomReal(1.0);
        }
        // Truncation keeps the index below its bound: a draw of 0.99 with bound 10 gives 9.
        expect_true(i0 == static_cast<int>(10 * u[0]));
        expect_true(i1 == static_cast<int>(1000 * u[1]));
        // Exact equality is intended, since both sides do the same multiplication on the same
        // draw.
        expect_true(r0 == u[2] * 2.5);
        expect_true(r1 == u[3]);
        expect_true((i0 >= 0 && i0 < 10));
    }

    test_that("UniqueRandom: no draw below two values, n - 1 draws otherwise")
    {
        const int sizes[] = {0, 1, 2, 3, 10};
        for (int c = 0; c < 5; ++c) {
            const int n = sizes[c];
            // One draw more than any construction here uses, so that the draw after it can still
            // be looked up.
            std::vector<double> u = r_runif(7, n + 1);
            Rcpp::Function("set.seed")(7);
            double after;
            std::vector<int> perm;
            {
                Rcpp::RNGScope scope;
                UniqueRandom ur(n);
                // Its value tells how many draws the constructor took: for n = 3 it must be u[2],
                // as two were used, and for n = 0 or 1 it must be u[0].
                after = Rf_runif(0.0, 1.0);  // the draw that follows the construction
                perm = permutation(ur);
                expect_true(ur.next() == -1);  // and stays exhausted
            }
            const int draws = n < 2 ? 0 : n - 1;
            CATCH_INFO("n = " << n);
            expect_true(after == u[draws]);
            expect_true(static_cast<int>(perm.size()) == n);
            std::vector<int> seen(n, 0);
            for (std::size_t i = 0; i < perm.size(); ++i) seen[perm[i]]++;
            // Counting each value once proves a permutation of 0 to n - 1, apart from the exact
            // order checked next.
            expect_true(seen == std::vector<int>(n, 1));
            // The shuffle swaps i with randomIndex(i + 1) for i = 1 .. n-1.
            std::vector<int> expected(n);
            for (int i = 0; i < n; ++i) expected[i] = i;
            // Repeats the shuffle by hand. For n = 3 with draws 0.3 and 0.7, i = 1 gives int(0.6)
            // = 0 and swaps the first two, then i = 2 gives int(2.1) = 2 and swaps nothing,
            // leaving 1, 0, 2.
            for (int i = 1; i < n; ++i) std::swap(expected[i], expected[static_cast<int>((i + 1) * u[i - 1])]);
            expect_true(perm == expected);
        }
        {
            Rcpp::RNGScope scope;
            UniqueRandom one(1);
            expect_true(one.next() == 0);
            expect_true(one.next() == -1);
            UniqueRandom none(0);
            expect_true(none.next() == -1);
        }
    }

    test_that("UniqueRandom over two values swaps exactly when the draw is below 0.5")
    {
        bool saw_low = false, saw_high = false;
        for (int seed = 1; seed <= 12; ++seed) {
            double u = r_runif(seed, 1)[0];
            Rcpp::Function("set.seed")(seed);
            std::vector<int> perm;
            {
                Rcpp::RNGScope scope;
                UniqueRandom ur(2);
                perm = permutation(ur);
            }
            // The only step is i = 1 with index int(2 * u): a draw of 0.3 gives 0 and swaps, 0.7
            // gives 1 and leaves the order alone.
            std::vector<int> expected = u < 0.5 ? std::vector<int>({1, 0}) : std::vector<int>({0, 1});
            CATCH_INFO("seed " << seed << ", draw " << u);
            expect_true(perm == expected);
            saw_low = saw_low || u < 0.5;
            saw_high = saw_high || u >= 0.5;
        }
        // Guards the test itself: if all twelve seeds fell on one side of 0.5, the other outcome
        // would go unchecked.
        expect_true(saw_low);
        expect_true(saw_high);
    }
}
