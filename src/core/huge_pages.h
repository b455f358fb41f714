// Memory for the large structures of a large tree: blocks of the node
// arena, and the vectors that grow with a directory's size.  Walks over a
// large directory reach these in an order unrelated to the order of their
// pages, so each range is a mapping of its own, aligned to HUGE_PAGE_BYTES,
// that the kernel can back with huge pages where it gives them unasked
// (transparent huge pages "always").  The ranges are not advised
// (MADV_HUGEPAGE): with the common "madvise" defrag setting, and with
// "always" and "defer+madvise", an advised range's first touches wait for
// the kernel to reclaim and compact memory into huge pages, which in a
// million-file run costs more than the address-translation misses it saves.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace talvane {

constexpr std::size_t HUGE_PAGE_BYTES = std::size_t(2) << 20;

// `bytes` (a multiple of HUGE_PAGE_BYTES) mapped at an address aligned to
// HUGE_PAGE_BYTES; nullptr when the system has no memory to map.
inline void* map_huge_pages(std::size_t bytes) {
    // More is mapped than asked for, then cut to an aligned range.
    const std::size_t whole = bytes + HUGE_PAGE_BYTES;
    void* p = ::mmap(nullptr, whole, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t aligned = (start + HUGE_PAGE_BYTES - 1) & ~(HUGE_PAGE_BYTES - 1);
    if (aligned > start) ::munmap(p, aligned - start);
    const std::uintptr_t end = start + whole;
    if (end > aligned + bytes) ::munmap(reinterpret_cast<void*>(aligned + bytes), end - (aligned + bytes));
    return reinterpret_cast<void*>(aligned);
}
inline void unmap_huge_pages(void* range, std::size_t bytes) { ::munmap(range, bytes); }

// An allocator for std::vector: allocations of HUGE_ALLOCATION bytes and
// more are huge-page mappings, smaller ones come from the ordinary heap.
template <class T>
struct huge_page_allocator {
    using value_type = T;
    static constexpr std::size_t HUGE_ALLOCATION = 2 * HUGE_PAGE_BYTES;

    huge_page_allocator() = default;
    template <class U>
    huge_page_allocator(const huge_page_allocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
        const std::size_t bytes = n * sizeof(T);
        if (bytes >= HUGE_ALLOCATION) {
            if (void* p = map_huge_pages(rounded(bytes))) return static_cast<T*>(p);
            throw std::bad_alloc();
        }
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        const std::size_t bytes = n * sizeof(T);
        if (bytes >= HUGE_ALLOCATION)
            unmap_huge_pages(p, rounded(bytes));
        else
            std::allocator<T>().deallocate(p, n);
    }
    template <class U>
    bool operator==(const huge_page_allocator<U>&) const noexcept {
        return true;
    }

private:
    static std::size_t rounded(std::size_t bytes) { return (bytes + HUGE_PAGE_BYTES - 1) & ~(HUGE_PAGE_BYTES - 1); }
};

}  // namespace talvane

namespace talvane {

// A vector whose large allocations are huge pages.
template <class T>
using huge_vector = std::vector<T, huge_page_allocator<T>>;

}  // namespace talvane
