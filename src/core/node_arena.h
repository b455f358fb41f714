// An arena of tree nodes: objects made one by one, in blocks of many, that
// never move and live as long as the arena.  Unlike a deque of large
// objects, it costs no allocation per object.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace talvane {

template <class T, std::size_t BLOCK = 256>
class node_arena {
public:
    node_arena() = default;
    node_arena(const node_arena&) = delete;
    node_arena& operator=(const node_arena&) = delete;
    ~node_arena() {
        for (std::size_t i = 0; i < count_; ++i) std::destroy_at(at(i));
        for (T* b : blocks_) std::allocator<T>().deallocate(b, BLOCK);
    }

    template <class... Args>
    T& emplace_back(Args&&... args) {
        if (count_ == blocks_.size() * BLOCK) {
            T* block = std::allocator<T>().allocate(BLOCK);
            try {
                blocks_.push_back(block);
            } catch (...) {
                std::allocator<T>().deallocate(block, BLOCK);
                throw;
            }
        }
        T* p = std::construct_at(at(count_), std::forward<Args>(args)...);
        ++count_;
        return *p;
    }
    std::size_t size() const { return count_; }

private:
    T* at(std::size_t i) const { return blocks_[i / BLOCK] + i % BLOCK; }

    std::vector<T*> blocks_;
    std::size_t count_ = 0;
};

}  // namespace talvane
