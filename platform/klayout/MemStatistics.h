#pragma once

// Memory accounting of layout objects. An object reports each block it owns
// to a collector: the bytes asked for (the payload in use) and the bytes held
// (capacities included). Callers pick what to count by purpose and category;
// MemStatisticsSimple just adds everything up.

#include <cstddef>
#include <typeinfo>

namespace db {

class MemStatistics {
public:
    enum purpose_t { None = 0, LayoutInfo = 1, CellInfo = 2, Instances = 3, ShapesInfo = 4 };

    virtual ~MemStatistics() = default;

    // One block: its type, its address, the bytes in use and the bytes held,
    // the object it belongs to (or null), why it exists and a free category.
    virtual void add(const std::type_info& type, const void* ptr, std::size_t requested, std::size_t used,
                     const void* parent, purpose_t purpose = None, int category = 0) = 0;
};

class MemStatisticsSimple : public MemStatistics {
public:
    void add(const std::type_info&, const void*, std::size_t requested, std::size_t used, const void*,
             purpose_t = None, int = 0) override {
        requested_ += requested;
        used_ += used;
    }

    std::size_t requested() const { return requested_; }
    std::size_t used() const { return used_; }

private:
    std::size_t requested_ = 0;
    std::size_t used_ = 0;
};

}  // namespace db
