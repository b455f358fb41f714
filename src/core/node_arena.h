// An arena of tree nodes: objects made one by one, in blocks of many, that
// never move and live as long as the arena.  Unlike a deque of large
// objects, it costs no allocation per object.
//
// The first blocks are small (BLOCK objects), so a small tree costs little.
// Once a tree is large, blocks are mappings of their own (2 MiB, aligned to
// a huge page; see huge_pages.h): the sorted walks over a large directory visit its
// entries in an order unrelated to the order they were made in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "core/huge_pages.h"

namespace talvane {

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
                unmap_huge_pages(b.items, HUGE_PAGE_BYTES);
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
    static constexpr std::size_t HUGE_CAPACITY = HUGE_PAGE_BYTES / sizeof(T);
    static_assert(alignof(T) <= 4096 && HUGE_CAPACITY > BLOCK);

    void add_block() {
        // Room for the block's entry first, growing geometrically, so that
        // the push below cannot fail with the block in hand.
        if (blocks_.size() == blocks_.capacity()) blocks_.reserve(blocks_.empty() ? 16 : 2 * blocks_.size());
        if (blocks_.size() >= SMALL_BLOCKS) {
            if (void* p = map_huge_pages(HUGE_PAGE_BYTES)) {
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
