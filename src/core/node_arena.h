// An arena of tree nodes: objects made one by one, in blocks of many, that
// never move and live as long as the arena.  Unlike a deque of large
// objects, it costs no allocation per object.
//
// The first blocks are small (BLOCK objects), so a small tree costs little.
// Once a tree is large, blocks are huge pages of their own (2 MiB, aligned,
// offered to the kernel as a transparent huge page): the sorted walks over
// a large directory visit its entries in an order unrelated to the order
// they were made in, and with small pages nearly every step of such a walk
// would also miss the processor's address translation cache.  Where the
// kernel gives no huge page, the block is an ordinary mapping of the same
// size.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace talvane {

// One 2 MiB mapping aligned to its size, for a huge page.
class huge_block {
public:
    static constexpr std::size_t BYTES = std::size_t(2) << 20;

    // nullptr when the system has no memory to map.
    static void* map() {
        // Twice the size is mapped, then cut to an aligned block.
        void* whole = ::mmap(nullptr, 2 * BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (whole == MAP_FAILED) return nullptr;
        const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(whole);
        const std::uintptr_t aligned = (start + BYTES - 1) & ~(BYTES - 1);
        if (aligned > start) ::munmap(whole, aligned - start);
        const std::uintptr_t end = start + 2 * BYTES;
        if (end > aligned + BYTES) ::munmap(reinterpret_cast<void*>(aligned + BYTES), end - (aligned + BYTES));
        void* block = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
        ::madvise(block, BYTES, MADV_HUGEPAGE);   // advice only: the block works either way
#endif
        return block;
    }
    static void unmap(void* block) { ::munmap(block, BYTES); }
};

template <class T, std::size_t BLOCK = 256>
class node_arena {
public:
    node_arena() = default;
    node_arena(const node_arena&) = delete;
    node_arena& operator=(const node_arena&) = delete;
    ~node_arena() {
        for (const block& b : blocks_) {
            for (std::size_t i = 0; i < b.used; ++i) std::destroy_at(b.items + i);
            if (b.huge)
                huge_block::unmap(b.items);
            else
                std::allocator<T>().deallocate(b.items, b.capacity);
        }
    }

    template <class... Args>
    T& emplace_back(Args&&... args) {
        if (blocks_.empty() || blocks_.back().used == blocks_.back().capacity) add_block();
        block& b = blocks_.back();
        T* p = std::construct_at(b.items + b.used, std::forward<Args>(args)...);
        ++b.used;
        ++count_;
        return *p;
    }
    std::size_t size() const { return count_; }

private:
    struct block {
        T* items;
        std::size_t capacity;
        std::size_t used;
        bool huge;
    };
    // Small blocks hold the first SMALL_BLOCKS * BLOCK objects.
    static constexpr std::size_t SMALL_BLOCKS = 16;
    static constexpr std::size_t HUGE_CAPACITY = huge_block::BYTES / sizeof(T);
    static_assert(alignof(T) <= 4096 && HUGE_CAPACITY > BLOCK);

    void add_block() {
        // Room for the block's entry first, growing geometrically, so that
        // the push below cannot fail with the block in hand.
        if (blocks_.size() == blocks_.capacity()) blocks_.reserve(blocks_.empty() ? 16 : 2 * blocks_.size());
        if (blocks_.size() >= SMALL_BLOCKS) {
            if (void* p = huge_block::map()) {
                blocks_.push_back(block{static_cast<T*>(p), HUGE_CAPACITY, 0, true});
                return;
            }
        }
        T* items = std::allocator<T>().allocate(BLOCK);
        blocks_.push_back(block{items, BLOCK, 0, false});
    }

    std::vector<block> blocks_;
    std::size_t count_ = 0;
};

}  // namespace talvane
