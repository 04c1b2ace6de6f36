#pragma once

// A list of shape ids held as runs of consecutive ids: a native build numbers
// its shapes 1, 2, 3, ... cell after cell, so millions of ids take a few
// runs instead of 8 bytes each. The list keeps the order it was given: an id
// that does not continue the last run starts a new one, whatever its value.

#include <cstddef>
#include <cstdint>
#include <vector>

class ShapeIdRuns {
public:
    struct Run {
        std::uint64_t first = 0;
        std::uint64_t count = 0;

        friend bool operator==(const Run&, const Run&) = default;
    };

    void push_back(std::uint64_t id) {
        if (!runs_.empty() && runs_.back().first + runs_.back().count == id && id != 0) {
            ++runs_.back().count;
        } else {
            runs_.push_back({id, 1});
        }
        ++size_;
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const std::vector<Run>& runs() const { return runs_; }

    // Every id above the one before it.
    bool rising() const {
        for (std::size_t i = 1; i < runs_.size(); ++i) {
            if (runs_[i].first <= runs_[i - 1].first + runs_[i - 1].count - 1) return false;
        }
        return true;
    }

    // The ids one by one, in order.
    std::vector<std::uint64_t> expanded() const {
        std::vector<std::uint64_t> ids;
        ids.reserve(size_);
        for (const Run& run : runs_) {
            for (std::uint64_t k = 0; k < run.count; ++k) ids.push_back(run.first + k);
        }
        return ids;
    }

private:
    std::vector<Run> runs_;
    std::size_t size_ = 0;
};
