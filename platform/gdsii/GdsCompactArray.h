/*
 * Implements a vector-like array whose only member is a pointer to its first item, with the size
 * and capacity in a header just before that item. A null pointer stands for an empty array without
 * a block, so whatever reads the header checks for null first or runs only once a block exists.
 * Growth goes through reallocate, which moves the items to a new block and frees the old one. Copy
 * assignment and assign build a separate array and swap it in.
 */
#pragma once

// A growable array held through one pointer: size and capacity live in the
// heap block in front of the items, so an empty array costs 8 bytes of its
// owner and no allocation. The library model keeps one of these in every
// element for data most elements never have (properties, explicit offsets);
// a std::vector there cost 24 bytes an element for nothing.
//
// It offers the part of std::vector's interface the model's users need.

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace tv::gdsii {

template <typename T>
class CompactArray {
public:
    using value_type = T;
    using size_type = std::size_t;
    using iterator = T*;
    using const_iterator = const T*;
    using reference = T&;
    using const_reference = const T&;

    CompactArray() noexcept = default;
    CompactArray(std::initializer_list<T> items) { append(items.begin(), items.end()); }
    CompactArray(const CompactArray& other) { append(other.begin(), other.end()); }
    // Takes over the block without touching the items, so pointers to them stay valid; other is
    // left empty and usable.
    CompactArray(CompactArray&& other) noexcept : items_(std::exchange(other.items_, nullptr)) {}
    ~CompactArray() { release(); }

    // The copy is complete before the swap, so if copying throws, this array keeps its old items.
    CompactArray& operator=(const CompactArray& other) {
        if (this != &other) {
            CompactArray copy(other);
            swap(copy);
        }
        return *this;
    }
    CompactArray& operator=(CompactArray&& other) noexcept {
        if (this != &other) {
            release();
            items_ = std::exchange(other.items_, nullptr);
        }
        return *this;
    }
    CompactArray& operator=(const std::vector<T>& items) {
        assign(items.begin(), items.end());
        return *this;
    }
    // The items are moved out one by one, because a vector's buffer has no header and can't be
    // adopted. The source is then cleared of its moved-from items.
    CompactArray& operator=(std::vector<T>&& items) {
        assign(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
        items.clear();
        return *this;
    }
    CompactArray& operator=(std::initializer_list<T> items) {
        CompactArray copy(items);
        swap(copy);
        return *this;
    }

    void swap(CompactArray& other) noexcept { std::swap(items_, other.items_); }

    size_type size() const noexcept { return items_ != nullptr ? header()->size : 0; }
    size_type capacity() const noexcept { return items_ != nullptr ? header()->capacity : 0; }
    bool empty() const noexcept { return size() == 0; }

    T* data() noexcept { return items_; }
    const T* data() const noexcept { return items_; }
    iterator begin() noexcept { return items_; }
    iterator end() noexcept { return items_ + size(); }
    const_iterator begin() const noexcept { return items_; }
    const_iterator end() const noexcept { return items_ + size(); }
    T& operator[](size_type i) { return items_[i]; }
    const T& operator[](size_type i) const { return items_[i]; }
    T& front() { return items_[0]; }
    const T& front() const { return items_[0]; }
    T& back() { return items_[size() - 1]; }
    const T& back() const { return items_[size() - 1]; }

    // Grows to exactly the wanted capacity and never shrinks. Growing invalidates pointers and
    // iterators into the array.
    void reserve(size_type wanted) {
        if (wanted > capacity()) reallocate(wanted);
    }

    // Keeps the block and its capacity for reuse; only release frees it.
    void clear() noexcept {
        if (items_ == nullptr) return;
        std::destroy(begin(), end());
        header()->size = 0;
    }

    template <typename... Args>
    T& emplace_back(Args&&... args) {
        const size_type n = size();
        if (n == capacity()) {
            // The arguments may refer to an item of this array.
            T item(std::forward<Args>(args)...);
            // Capacity doubles when full: starting from nothing it goes 1, 2, 4, 8, while a full
            // array reserved at 3 goes to 6.
            reallocate(n == 0 ? 1 : 2 * n);
            return place(n, std::move(item));
        }
        return place(n, std::forward<Args>(args)...);
    }
    void push_back(const T& item) { emplace_back(item); }
    void push_back(T&& item) { emplace_back(std::move(item)); }

private:
    // Constructs item n in raw storage; the caller has made sure that n is below capacity. The
    // size goes up only after the constructor returns, so if it throws, the half-made item isn't
    // counted or destroyed later.
    template <typename... Args>
    T& place(size_type n, Args&&... args) {
        T* item = ::new (static_cast<void*>(items_ + n)) T(std::forward<Args>(args)...);
        header()->size = n + 1;
        return *item;
    }

public:

    void resize(size_type n) { resizeWith(n, [](T* at) { ::new (static_cast<void*>(at)) T(); }); }
    void resize(size_type n, const T& value) {
        resizeWith(n, [&value](T* at) { ::new (static_cast<void*>(at)) T(value); });
    }

    // Filling a separate array lets value refer to an item of this one, which stays alive until
    // the swap.
    void assign(size_type n, const T& value) {
        CompactArray filled;
        filled.resize(n, value);
        swap(filled);
    }
    // The range may lie within this array, since the old items are released only after the copy is
    // complete.
    template <typename Iterator>
    void assign(Iterator first, Iterator last) {
        CompactArray copy;
        copy.append(first, last);
        swap(copy);
    }
    void assign(std::initializer_list<T> items) { assign(items.begin(), items.end()); }

    friend bool operator==(const CompactArray& a, const CompactArray& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
    friend bool operator==(const CompactArray& a, const std::vector<T>& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

private:
    struct Header {
        std::size_t size;
        std::size_t capacity;
    };
    // The header size rounded up to a multiple of T's alignment, so that the first item is
    // aligned. With a 16-byte header and 8-byte alignment, (16 + 7) / 8 * 8 gives 16, so no
    // padding is added.
    static constexpr std::size_t kItemsOffset =
        (sizeof(Header) + alignof(T) - 1) / alignof(T) * alignof(T);
    // Blocks come from plain operator new, which guarantees no more than this alignment.
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

    // Valid only when items_ is not null.
    Header* header() const noexcept {
        return reinterpret_cast<Header*>(reinterpret_cast<unsigned char*>(items_) - kItemsOffset);
    }

    template <typename Iterator>
    void append(Iterator first, Iterator last) {
        // Forward iterators can be walked twice, so the range is counted first and the block grows
        // at most once. Single-pass iterators would be used up by counting, so those items are
        // appended with doubling.
        if constexpr (std::is_base_of_v<std::forward_iterator_tag,
                                        typename std::iterator_traits<Iterator>::iterator_category>) {
            reserve(size() + static_cast<size_type>(std::distance(first, last)));
        }
        for (; first != last; ++first) emplace_back(*first);
    }

    // Shrinking destroys the tail and keeps the capacity. Growing calls construct on the raw place
    // of each new item.
    template <typename Construct>
    void resizeWith(size_type n, Construct construct) {
        const size_type have = size();
        if (n <= have) {
            if (items_ != nullptr) {
                std::destroy(items_ + n, items_ + have);
                header()->size = n;
            }
            return;
        }
        reserve(n);
        for (size_type i = have; i < n; ++i) {
            construct(items_ + i);
            // Counted one at a time, so if a constructor throws, the items made so far still get
            // destroyed with the array.
            header()->size = i + 1;
        }
    }

    // Moves the items into a block of exactly wanted places.
    void reallocate(size_type wanted) {
        void* block = ::operator new(kItemsOffset + wanted * sizeof(T));
        T* moved = reinterpret_cast<T*>(static_cast<unsigned char*>(block) + kItemsOffset);
        const size_type n = size();
        // The old items are left moved-from but still alive; release destroys them and frees their
        // block.
        std::uninitialized_move(begin(), end(), moved);
        auto* head = static_cast<Header*>(block);
        head->size = n;
        head->capacity = wanted;
        release();
        items_ = moved;
    }

    // Setting the pointer to null makes the array empty again and a second call harmless.
    void release() noexcept {
        if (items_ == nullptr) return;
        std::destroy(begin(), end());
        ::operator delete(static_cast<void*>(header()));
        items_ = nullptr;
    }

    T* items_ = nullptr;
};

}  // namespace tv::gdsii
