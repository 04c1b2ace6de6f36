#pragma once

// An immutable text held by reference: copies share one block and cost a
// pointer and a count, not a string. For records kept by the million that
// name the same few cells, tables, paths and files: as std::string each
// would be a copy of its own (and 32 bytes even when empty).
//
// Reads like a const std::string (it converts to one without a copy, and has
// view, c_str, size, find, comparisons with texts of any kind, printing);
// every change (+=, assignment, clear) replaces the block this text holds,
// never the shared block itself. Copies may be made and dropped on any
// threads at once. The empty text holds no block. A block keeps the hash of
// its characters, so hashing a shared text costs nothing after its making.
// Texts made one after another from equal characters on one thread mostly
// share a block without asking (see make); sameBlock may be true for them.

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

class SharedText {
public:
    SharedText() noexcept = default;
    SharedText(std::string_view text) : block_(make(std::string(text))) {}
    SharedText(const std::string& text) : block_(make(std::string(text))) {}
    SharedText(std::string&& text) : block_(make(std::move(text))) {}
    SharedText(const char* text) : block_(make(text != nullptr ? std::string(text) : std::string())) {}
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
    SharedText& operator=(const std::string& text) { return *this = SharedText(text); }
    SharedText& operator=(std::string&& text) { return *this = SharedText(std::move(text)); }
    SharedText& operator=(std::string_view text) { return *this = SharedText(text); }
    SharedText& operator=(const char* text) { return *this = SharedText(text); }

    const std::string& str() const noexcept { return block_ != nullptr ? block_->text : emptyString(); }
    operator const std::string&() const noexcept { return str(); }
    std::string_view view() const noexcept { return str(); }
    operator std::string_view() const noexcept { return view(); }
    const char* c_str() const noexcept { return str().c_str(); }
    const char* data() const noexcept { return str().data(); }
    std::size_t size() const noexcept { return str().size(); }
    std::size_t length() const noexcept { return size(); }
    bool empty() const noexcept { return block_ == nullptr; }
    char operator[](std::size_t at) const noexcept { return str()[at]; }
    char front() const noexcept { return str().front(); }
    char back() const noexcept { return str().back(); }
    std::string::const_iterator begin() const noexcept { return str().begin(); }
    std::string::const_iterator end() const noexcept { return str().end(); }
    std::size_t find(char c, std::size_t from = 0) const noexcept { return view().find(c, from); }
    std::size_t find(std::string_view text, std::size_t from = 0) const noexcept { return view().find(text, from); }
    std::size_t rfind(char c, std::size_t from = std::string::npos) const noexcept { return view().rfind(c, from); }
    std::size_t rfind(std::string_view text, std::size_t from = std::string::npos) const noexcept {
        return view().rfind(text, from);
    }
    std::string substr(std::size_t from = 0, std::size_t count = std::string::npos) const {
        return str().substr(from, count);
    }
    int compare(std::string_view other) const noexcept { return view().compare(other); }
    int compare(std::size_t from, std::size_t count, std::string_view other) const {
        return view().compare(from, count, other);
    }
    bool starts_with(std::string_view prefix) const noexcept { return view().starts_with(prefix); }
    bool starts_with(char c) const noexcept { return view().starts_with(c); }
    bool ends_with(std::string_view suffix) const noexcept { return view().ends_with(suffix); }
    // The hash std::hash<std::string_view> gives the characters, kept.
    std::size_t hash() const noexcept { return block_ != nullptr ? block_->hash : emptyHash(); }
    // True when both share one block: equal without comparing characters.
    bool sameBlock(const SharedText& other) const noexcept { return block_ == other.block_; }
    // The block's address: equal for texts that share it, null for the empty
    // text. For tables keyed by the texts of one pool.
    const void* identity() const noexcept { return block_; }

    // A text in a block of its own, made without looking among this thread's
    // recent texts: for a pool that keeps each distinct text once itself.
    // hash must be std::hash<std::string_view> of the text.
    static SharedText pooled(std::string_view text, std::size_t hash) {
        SharedText made;
        if (!text.empty()) made.block_ = new Block{{1}, hash, std::string(text)};
        return made;
    }

    void clear() noexcept { release(); }

    SharedText& operator+=(std::string_view more) {
        std::string joined(view());
        joined += more;
        return *this = SharedText(std::move(joined));
    }

    friend bool operator==(const SharedText& a, const SharedText& b) noexcept {
        return a.block_ == b.block_ || (a.hash() == b.hash() && a.view() == b.view());
    }
    friend bool operator==(const SharedText& a, std::string_view b) noexcept { return a.view() == b; }
    friend bool operator==(const SharedText& a, const std::string& b) noexcept { return a.view() == b; }
    friend bool operator==(const SharedText& a, const char* b) noexcept {
        return a.view() == (b != nullptr ? std::string_view(b) : std::string_view());
    }
    friend std::strong_ordering operator<=>(const SharedText& a, const SharedText& b) noexcept {
        if (a.block_ == b.block_) return std::strong_ordering::equal;
        return a.view() <=> b.view();
    }
    friend std::strong_ordering operator<=>(const SharedText& a, std::string_view b) noexcept {
        return a.view() <=> b;
    }
    friend std::strong_ordering operator<=>(const SharedText& a, const std::string& b) noexcept {
        return a.view() <=> std::string_view(b);
    }
    friend std::strong_ordering operator<=>(const SharedText& a, const char* b) noexcept {
        return a.view() <=> (b != nullptr ? std::string_view(b) : std::string_view());
    }
    friend std::ostream& operator<<(std::ostream& out, const SharedText& text) { return out << text.view(); }
    friend std::string operator+(const SharedText& a, std::string_view b) {
        std::string joined(a.view());
        joined += b;
        return joined;
    }
    friend std::string operator+(const SharedText& a, const std::string& b) { return a + std::string_view(b); }
    friend std::string operator+(const SharedText& a, const char* b) { return a + std::string_view(b); }
    friend std::string operator+(const SharedText& a, char b) {
        std::string joined(a.view());
        joined += b;
        return joined;
    }
    friend std::string operator+(std::string_view a, const SharedText& b) {
        std::string joined(a);
        joined += b.view();
        return joined;
    }
    friend std::string operator+(const std::string& a, const SharedText& b) { return std::string_view(a) + b; }
    friend std::string operator+(const char* a, const SharedText& b) { return std::string_view(a) + b; }
    friend std::string operator+(char a, const SharedText& b) {
        std::string joined(1, a);
        joined += b.view();
        return joined;
    }
    friend std::string operator+(const SharedText& a, const SharedText& b) { return a + b.view(); }

private:
    struct Block {
        std::atomic<std::uint32_t> references;
        std::size_t hash;
        std::string text;
    };

    static const std::string& emptyString() noexcept {
        static const std::string empty;
        return empty;
    }
    static std::size_t emptyHash() noexcept {
        static const std::size_t empty = std::hash<std::string_view>()(std::string_view());
        return empty;
    }
    // A block for the text: the one this thread made last for the same
    // characters when it is still at hand (a loader assigning a table's name
    // to each of a million rows makes one block), else a new one.
    static Block* make(std::string&& text);
    static void release(Block* block) noexcept {
        if (block != nullptr && block->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete block;
    }
    void release() noexcept { release(std::exchange(block_, nullptr)); }

    friend class RecentSharedTexts;

    Block* block_ = nullptr;
};

template <>
struct std::hash<SharedText> {
    std::size_t operator()(const SharedText& text) const noexcept { return text.hash(); }
};
