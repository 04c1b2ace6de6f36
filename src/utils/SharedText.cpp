#include "utils/SharedText.h"

#include <array>

// The blocks this thread made last, one per slot of their hash: a text made
// again while its block is still here shares it. The slots hold a count of
// their own, given back when a slot is taken by another text or the thread
// ends.
class RecentSharedTexts {
public:
    RecentSharedTexts() = default;
    RecentSharedTexts(const RecentSharedTexts&) = delete;
    RecentSharedTexts& operator=(const RecentSharedTexts&) = delete;
    ~RecentSharedTexts() {
        for (SharedText::Block* block : slots_) SharedText::release(block);
    }

    SharedText::Block* take(std::size_t hash, std::string&& text) {
        SharedText::Block*& slot = slots_[(hash ^ (hash >> 17)) % kSlots];
        if (slot != nullptr && slot->hash == hash && slot->text == text) {
            slot->references.fetch_add(1, std::memory_order_relaxed);
            return slot;
        }
        auto* block = new SharedText::Block{{2}, hash, std::move(text)};
        SharedText::release(std::exchange(slot, block));
        return block;
    }

private:
    static constexpr std::size_t kSlots = 251;
    std::array<SharedText::Block*, kSlots> slots_{};
};

SharedText::Block* SharedText::make(std::string&& text) {
    if (text.empty()) return nullptr;
    const std::size_t hash = std::hash<std::string_view>()(text);
    thread_local RecentSharedTexts recent;
    return recent.take(hash, std::move(text));
}
