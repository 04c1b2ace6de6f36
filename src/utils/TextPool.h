#pragma once

// Each distinct text once: a reader that meets the same cell names and
// placement paths millions of times keeps one shared text of each and hands
// out copies of it, so equal texts from the pool also share their block.
// Texts are numbered from 0 in the order they were first met; a number
// stands for its text for the pool's lifetime. Not thread-safe.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "utils/SharedText.h"

class TextPool {
public:
    static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

    // The number of text, pooled on first sight.
    std::uint32_t intern(std::string_view text) {
        const std::size_t hash = std::hash<std::string_view>()(text);
        std::uint32_t& slot = slotOf(text, hash);
        if (slot != kNone) return slot;
        slot = static_cast<std::uint32_t>(texts_.size());
        texts_.push_back(SharedText::pooled(text, hash));
        if (2 * texts_.size() > slots_.size()) grow();
        return static_cast<std::uint32_t>(texts_.size() - 1);
    }
    // The number of text when it is pooled, else kNone.
    std::uint32_t find(std::string_view text) const {
        return findHashed(text, std::hash<std::string_view>()(text), nullptr);
    }
    // The same for a shared text, by the hash it keeps; a text handed out by
    // this pool is found without comparing characters.
    std::uint32_t find(const SharedText& text) const { return findHashed(text.view(), text.hash(), &text); }
    const SharedText& text(std::uint32_t id) const { return texts_[id]; }
    std::size_t size() const { return texts_.size(); }

private:
    std::uint32_t findHashed(std::string_view text, std::size_t hash, const SharedText* shared) const {
        if (slots_.empty()) return kNone;
        for (std::size_t at = hash & (slots_.size() - 1);; at = (at + 1) & (slots_.size() - 1)) {
            const std::uint32_t id = slots_[at];
            if (id == kNone) return kNone;
            if (shared != nullptr && texts_[id].sameBlock(*shared)) return id;
            if (texts_[id].hash() == hash && texts_[id].view() == text) return id;
        }
    }
    std::uint32_t& slotOf(std::string_view text, std::size_t hash) {
        if (slots_.empty()) slots_.assign(64, kNone);
        for (std::size_t at = hash & (slots_.size() - 1);; at = (at + 1) & (slots_.size() - 1)) {
            std::uint32_t& id = slots_[at];
            if (id == kNone || (texts_[id].hash() == hash && texts_[id].view() == text)) return id;
        }
    }
    void grow() {
        std::vector<std::uint32_t> wider(slots_.size() * 2, kNone);
        for (std::uint32_t id = 0; id < texts_.size(); ++id) {
            std::size_t at = texts_[id].hash() & (wider.size() - 1);
            while (wider[at] != kNone) at = (at + 1) & (wider.size() - 1);
            wider[at] = id;
        }
        slots_ = std::move(wider);
    }

    std::vector<SharedText> texts_;
    std::vector<std::uint32_t> slots_;  // open addressing, a power of two, at most half full
};
