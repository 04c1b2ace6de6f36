#pragma once

// An immutable text held by reference: copies share one block and cost a
// pointer and a count, not a string. For the records an import keeps per
// written row, a million of them naming the same few cells, tables, paths
// and files: as std::string each would be a copy of its own.
//
// Reads like a string (view, c_str, size, find, comparisons with texts of any
// kind, printing); every change (+=, assignment, clear) replaces the block
// this text holds, never the shared block itself. Copies may
// be made and dropped on any threads at once. The empty text holds no block.

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

class SharedText {
public:
    SharedText() noexcept = default;
    SharedText(std::string_view text) : block_(make(text)) {}
    SharedText(const std::string& text) : block_(make(text)) {}
    SharedText(const char* text) : block_(make(text != nullptr ? std::string_view(text) : std::string_view())) {}
    SharedText(const SharedText& other) noexcept : block_(other.block_) {
        if (block_ != nullptr) block_->references.fetch_add(1, std::memory_order_relaxed);
    }
    SharedText(SharedText&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
    ~SharedText() { release(); }

    SharedText& operator=(const SharedText& other) noexcept {
        SharedText copy(other);
        std::swap(block_, copy.block_);
        return *this;
    }
    SharedText& operator=(SharedText&& other) noexcept {
        if (this != &other) {
            release();
            block_ = std::exchange(other.block_, nullptr);
        }
        return *this;
    }

    std::string_view view() const noexcept {
        return block_ != nullptr ? std::string_view(block_->text(), block_->size) : std::string_view();
    }
    operator std::string_view() const noexcept { return view(); }
    std::string str() const { return std::string(view()); }
    operator std::string() const { return str(); }
    const char* c_str() const noexcept { return block_ != nullptr ? block_->text() : ""; }
    const char* data() const noexcept { return c_str(); }
    std::size_t size() const noexcept { return block_ != nullptr ? block_->size : 0; }
    bool empty() const noexcept { return size() == 0; }
    std::size_t find(char c, std::size_t from = 0) const noexcept { return view().find(c, from); }
    std::size_t find(std::string_view text, std::size_t from = 0) const noexcept { return view().find(text, from); }
    // True when both share one block: equal without comparing characters.
    bool sameBlock(const SharedText& other) const noexcept { return block_ == other.block_; }

    void clear() noexcept { release(); }

    SharedText& operator+=(std::string_view more) {
        std::string joined(view());
        joined += more;
        return *this = SharedText(joined);
    }

    friend bool operator==(const SharedText& a, const SharedText& b) noexcept {
        return a.block_ == b.block_ || a.view() == b.view();
    }
    friend bool operator==(const SharedText& a, std::string_view b) noexcept { return a.view() == b; }
    friend bool operator==(const SharedText& a, const std::string& b) noexcept { return a.view() == b; }
    friend bool operator==(const SharedText& a, const char* b) noexcept {
        return a.view() == (b != nullptr ? std::string_view(b) : std::string_view());
    }
    friend std::strong_ordering operator<=>(const SharedText& a, const SharedText& b) noexcept {
        return a.view() <=> b.view();
    }
    friend std::strong_ordering operator<=>(const SharedText& a, std::string_view b) noexcept {
        return a.view() <=> b;
    }
    friend std::strong_ordering operator<=>(const SharedText& a, const std::string& b) noexcept {
        return a.view() <=> std::string_view(b);
    }
    friend std::ostream& operator<<(std::ostream& out, const SharedText& text) { return out << text.view(); }
    friend std::string operator+(const SharedText& a, std::string_view b) {
        std::string joined(a.view());
        joined += b;
        return joined;
    }
    friend std::string operator+(std::string_view a, const SharedText& b) {
        std::string joined(a);
        joined += b.view();
        return joined;
    }

private:
    // The characters and a NUL follow the block in the same allocation.
    struct Block {
        std::atomic<std::uint32_t> references;
        std::uint32_t size;
        char* text() noexcept { return reinterpret_cast<char*>(this + 1); }
        const char* text() const noexcept { return reinterpret_cast<const char*>(this + 1); }
    };

    static Block* make(std::string_view text) {
        if (text.empty()) return nullptr;
        void* memory = ::operator new(sizeof(Block) + text.size() + 1);
        Block* block = new (memory) Block{{1}, static_cast<std::uint32_t>(text.size())};
        std::memcpy(block->text(), text.data(), text.size());
        block->text()[text.size()] = '\0';
        return block;
    }
    void release() noexcept {
        Block* block = std::exchange(block_, nullptr);
        if (block != nullptr && block->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            block->~Block();
            ::operator delete(block);
        }
    }

    Block* block_ = nullptr;
};

template <>
struct std::hash<SharedText> {
    std::size_t operator()(const SharedText& text) const noexcept { return std::hash<std::string_view>()(text.view()); }
};
