#include "cutting/CutComparisonAreas.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "cutting/CutComparisonSweep.h"
#include "platform/clipper/Clipper64.h"

namespace cutcompare {

bool cancelRequested(const CutComparisonCancel& cancel) noexcept {
    if (!cancel) return false;
    try {
        return cancel();
    } catch (...) {
        return true;
    }
}

void throwInterrupted() { throw std::runtime_error(sqlite3_errstr(SQLITE_INTERRUPT)); }

namespace {

bool exactCoordinate(double value) {
    return std::fabs(value) <= kExactCoordinateLimit && std::trunc(value) == value;
}

}  // namespace

bool exactRings(const std::vector<Ring>& rings) {
    for (const Ring& ring : rings) {
        for (const Vertex& v : ring) {
            if (!exactCoordinate(v.x) || !exactCoordinate(v.y)) return false;
        }
    }
    return true;
}

bool inRangeRings(const std::vector<Ring>& rings) {
    for (const Ring& ring : rings) {
        for (const Vertex& v : ring) {
            if (!(std::fabs(v.x) <= kExactCoordinateLimit) || !(std::fabs(v.y) <= kExactCoordinateLimit)) return false;
        }
    }
    return true;
}

Int128 doubledArea(const Paths64& paths) {
    Int128 sum = 0;
    for (const Path64& path : paths) sum += doubledArea(path);
    return sum;
}

Paths64 toPaths(RingList rings) {
    Paths64 out;
    out.reserve(rings.size());
    for (const RingSpan ring : rings) out.emplace_back(ring.begin(), ring.end());
    return out;
}

void setBounds(AreaItem& item) {
    item.minX = item.minY = std::numeric_limits<std::int64_t>::max();
    item.maxX = item.maxY = std::numeric_limits<std::int64_t>::min();
    for (const RingSpan ring : item.rings) {
        for (const Point64& p : ring) {
            item.minX = std::min(item.minX, p.x);
            item.minY = std::min(item.minY, p.y);
            item.maxX = std::max(item.maxX, p.x);
            item.maxY = std::max(item.maxY, p.y);
        }
    }
    item.rectangle = false;
    if (item.rings.size() == 1 && item.rings[0].size() == 4) {
        const RingSpan r = item.rings[0];
        const bool startsAlongX = r[0].y == r[1].y && r[1].x == r[2].x && r[2].y == r[3].y && r[3].x == r[0].x;
        const bool startsAlongY = r[0].x == r[1].x && r[1].y == r[2].y && r[2].x == r[3].x && r[3].y == r[0].y;
        item.rectangle = (startsAlongX || startsAlongY) && item.minX < item.maxX && item.minY < item.maxY;
    }
}

AreaItem areaItem(const std::vector<std::vector<Ring>>& polygons, bool source, RingStore& store) {
    AreaItem item;
    item.source = source;
    std::size_t count = 0;
    for (const std::vector<Ring>& polygon : polygons) count += polygon.size();
    item.rings = store.rings(count);
    std::size_t next = 0;
    for (const std::vector<Ring>& polygon : polygons) {
        for (std::size_t r = 0; r < polygon.size(); ++r) {
            const Ring& ring = polygon[r];
            std::size_t size = ring.size();
            if (size > 1 && ring.front().x == ring.back().x && ring.front().y == ring.back().y) --size;
            const RingSpan path = store.points(size);
            for (std::size_t i = 0; i < size; ++i) {
                path[i] = Point64{static_cast<std::int64_t>(ring[i].x) * kScale,
                                  static_cast<std::int64_t>(ring[i].y) * kScale};
            }
            const Int128 area = doubledArea(path);
            if ((r == 0) != (area > 0)) std::reverse(path.begin(), path.end());
            item.rings[next++] = path;
        }
    }
    setBounds(item);
    return item;
}

namespace {

// Coordinates with a fraction are brought to a grid of at most 2^kFineBits
// units over the dose's extent: the exact sweep takes coordinates within
// 2^60, so that every product it forms fits its 256 bits.
constexpr int kFineBits = 60;
// Independent groups of at most this many rows stop being split further, and
// groups of the integer clipper are handed to it together up to this size.
constexpr std::size_t kLeafRows = 32;
constexpr std::size_t kSweptLeafRows = 16;
constexpr std::size_t kBatchRows = 64;
// Groups of at most this many axis-parallel rectangles are measured on the
// grid of their edges.
constexpr std::size_t kRectangleLeafRows = 16;
// A batch of at least this many points is united on threads of its own (see
// BatchUnions), and the cancel function is asked this often meanwhile.
constexpr std::size_t kUnionAsidePoints = 4096;
constexpr std::chrono::milliseconds kUnionCancelPoll{5};
// The measuring part of the progress counts work per area row in about the
// proportions of its time: rescaling a row is cheap, the divisions it passes
// through cost several times that, measuring its group eight times as much
// again. A step of the bar then takes about as long early as late.
constexpr std::size_t kRescaleWork = 1;
constexpr std::size_t kDivideWork = 4;
constexpr std::size_t kMeasureWork = 32;
constexpr std::size_t kFarApartRows = 65536;
// How many rows a division passes over between two questions to the cancel
// function.
constexpr std::size_t kTickRows = 32768;

Int128 unionArea(Clipper64& clipper, Paths64& solution) {
    if (!clipper.Execute(ClipType::Union, FillRule::NonZero, solution)) {
        throw std::runtime_error("Geometry comparison operation failed");
    }
    return doubledArea(solution);
}

// The three unions of one batch: its source rows, its result rows, and both.
// A group that no line divides (a large shape over many fragments, where
// every line crosses too many rows) is one batch, and the clipper cannot be
// interrupted inside a union that may run for seconds. Such a batch is united on threads of its
// own while this one asks the cancel function; a cancelled batch's threads
// run on alone and free their copies when done. Each union is the same call
// on the same paths either way.
class BatchUnions {
public:
    BatchUnions() {
        for (Clipper64& clipper : state_->clippers) clipper.PreserveCollinear(false);
    }

    void add(RingList rings, bool source) {
        Paths64& side = sides_[source ? kSources : kResults];
        for (const RingSpan ring : rings) {
            side.emplace_back(ring.begin(), ring.end());
            points_ += ring.size();
        }
        (source ? anySource_ : anyResult_) = true;
    }

    // The doubled areas of the sources' and the results' unions and of their
    // union; 0 for a side without rows.
    void measure(const CutComparisonCancel& cancel, Int128& sources, Int128& results, Int128& both) {
        std::vector<int> needed;
        if (anySource_) needed.push_back(kSources);
        if (anyResult_) needed.push_back(kResults);
        if (anySource_ && anyResult_) needed.push_back(kBoth);
        if (points_ < kUnionAsidePoints) {
            // Both sides' unions hold far fewer edges than their rows (the
            // edges fragments share are gone), so the union of both is taken
            // of them.
            Paths64 solutions[2];
            for (const int k : {kSources, kResults}) {
                Clipper64 clipper;
                clipper.PreserveCollinear(false);
                clipper.AddSubject(sides_[k]);
                state_->areas[k] = unionArea(clipper, solutions[k]);
            }
            if (anySource_ && anyResult_) {
                Clipper64 clipper;
                clipper.PreserveCollinear(false);
                clipper.AddSubject(solutions[kSources]);
                clipper.AddSubject(solutions[kResults]);
                Paths64 solution;
                state_->areas[kBoth] = unionArea(clipper, solution);
            }
        } else {
            for (const int k : {kSources, kResults}) {
                state_->clippers[k].AddSubject(sides_[k]);
                state_->clippers[kBoth].AddSubject(sides_[k]);
            }
            unite(needed, cancel);
        }
        sources = state_->areas[kSources];
        results = state_->areas[kResults];
        both = anySource_ && anyResult_ ? state_->areas[kBoth] : (anySource_ ? sources : results);
    }

private:
    enum { kSources, kResults, kBoth };

    struct State {
        Clipper64 clippers[3];
        Int128 areas[3] = {0, 0, 0};
        std::mutex mutex;
        std::condition_variable done;
        int pending = 0;
        bool failed = false;
    };

    static void uniteOne(const std::shared_ptr<State>& state, int k) noexcept {
        Int128 area = 0;
        bool ok = true;
        try {
            Paths64 solution;
            area = unionArea(state->clippers[k], solution);
        } catch (...) {
            ok = false;
        }
        std::lock_guard<std::mutex> lock(state->mutex);
        state->areas[k] = area;
        state->failed = state->failed || !ok;
        --state->pending;
        state->done.notify_all();
    }

    void unite(const std::vector<int>& needed, const CutComparisonCancel& cancel) {
        const std::shared_ptr<State> state = state_;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->pending = static_cast<int>(needed.size());
        }
        for (const int k : needed) {
            try {
                std::thread([state, k] { uniteOne(state, k); }).detach();
            } catch (const std::system_error&) {
                uniteOne(state, k);  // no thread to be had: here, without a cancel
            }
        }
        std::unique_lock<std::mutex> lock(state->mutex);
        while (state->pending > 0) {
            lock.unlock();
            if (cancelRequested(cancel)) throwInterrupted();
            lock.lock();
            state->done.wait_for(lock, kUnionCancelPoll, [&state] { return state->pending == 0; });
        }
        if (state->failed) throw std::runtime_error("Geometry comparison operation failed");
    }

    std::shared_ptr<State> state_ = std::make_shared<State>();
    Paths64 sides_[2];
    bool anySource_ = false;
    bool anyResult_ = false;
    std::size_t points_ = 0;
};

// Rows whose bounding boxes cannot share interior points never change each
// other's measure, so the rows are split at every gap of their projections,
// alternating the axes, and only each part's rows are measured together.
//
// A dose of whole-pm rows at 0, 45 and 90 degrees is measured by the integer
// clipper, exactly: a row across a dividing line is cut there into two parts,
// whose crossings are whole points. Any other dose is measured by the exact
// sweep, window by window: a part of the division is a window, and a row
// across a dividing line goes whole into the windows on both sides, each
// measuring only inside itself, so nothing is ever rounded. The work area
// is a window of its own there: source rows count only inside it, result
// rows everywhere.
class AreaComparison {
public:
    // The items' coordinates are pm times 2^shift. Swept: the dose is
    // measured by the sweep, and box (in units) bounds its source rows.
    AreaComparison(AreaItems& items, RingStore& store, int shift, bool swept, std::optional<SweepWindow> box,
                   const CutComparisonCancel& cancel, const std::function<void(std::size_t)>& advanced)
        : items_(items), store_(store), shift_(shift), swept_(swept), box_(box), cancel_(cancel),
          advanced_(advanced) {
        polled_ = [this] {
            if (cancelRequested(cancel_)) throwInterrupted();
        };
    }

    void run(double& missing, double& added) {
        // Room for every part a division appends, about as many as the rows,
        // and for the keys of the largest group: memory first touched costs
        // a fault per page, and growing by copies touches it twice. For the
        // same faults the order of millions of rows takes long to fill.
        rows_ = items_.size();
        std::vector<std::size_t> order;
        order.reserve(2 * rows_ + kLeafRows);
        keys_.reserve(rows_);
        for (std::size_t groups = rows_ / kLeafRows; groups > 1; groups /= 2) ++levels_;
        std::vector<Task> tasks;
        if (swept_) {
            pushWindows(order, tasks);
        } else {
            for (std::size_t i = 0; i < rows_; ++i) {
                if ((i & (kTickRows - 1)) == kTickRows - 1 && cancelRequested(cancel_)) throwInterrupted();
                order.push_back(i);
            }
            push(tasks, {0, order.size(), 0, false, false, 0, kEverywhere});
        }
        std::vector<std::size_t> batch;
        std::vector<std::size_t> groupStarts;
        std::vector<std::int64_t> groupEnds;
        while (!tasks.empty()) {
            const Task task = tasks.back();
            tasks.pop_back();
            // The parts a split appends to the order behind every pending
            // task are done with once the task on top is no further right.
            order.resize(task.keep);
            if (task.end - task.begin <= (swept_ ? kSweptLeafRows : kLeafRows)) {
                addLeaf(order, task.begin, task.end, task.window, batch);
                continue;
            }
            if (cancelRequested(cancel_)) throwInterrupted();
            if (task.dense && split(order, task, tasks)) continue;
            const int axis = task.axis;
            sortByLow(order, task.begin, task.end, axis, task.window, false);
            groupStarts.clear();
            groupEnds.clear();
            groupStarts.push_back(task.begin);
            std::int64_t reach = keys_[0].high;
            for (std::size_t i = task.begin + 1; i < task.end; ++i) {
                const Key& key = keys_[i - task.begin];
                if (reach <= key.low) {
                    groupStarts.push_back(i);
                    groupEnds.push_back(reach);
                }
                reach = std::max(reach, key.high);
            }
            groupEnds.push_back(reach);
            if (groupStarts.size() == 1) {
                if (task.otherTried) {
                    if (!split(order, task, tasks)) addLeaf(order, task.begin, task.end, task.window, batch);
                } else {
                    push(tasks, {task.begin, task.end, 1 - axis, true, false, 0, task.window});
                }
                continue;
            }
            groupStarts.push_back(task.end);
            for (std::size_t g = groupStarts.size() - 1; g > 0; --g) {
                SweepWindow window = task.window;
                const std::int64_t low = keys_[groupStarts[g - 1] - task.begin].low, high = groupEnds[g - 1];
                (axis == 0 ? window.minX : window.minY) = low;
                (axis == 0 ? window.maxX : window.maxY) = high;
                push(tasks, {groupStarts[g - 1], groupStarts[g], 1 - axis, false, false, 0, window});
            }
        }
        flush(batch);
        advanced_(kDivideWork * rows_ - std::min(divided_, kDivideWork * rows_));
        const Quad scale = static_cast<Quad>(std::ldexp(1.0, -2 * shift_));
        missing = static_cast<double>(std::max<Quad>(0, (static_cast<Quad>(missing_) / 2 + sweptMissing_) * scale));
        added = static_cast<double>(std::max<Quad>(0, (static_cast<Quad>(added_) / 2 + sweptAdded_) * scale));
    }

private:
    static constexpr SweepWindow kEverywhere{std::numeric_limits<std::int64_t>::min(),
                                             std::numeric_limits<std::int64_t>::min(),
                                             std::numeric_limits<std::int64_t>::max(),
                                             std::numeric_limits<std::int64_t>::max()};
    // Marks an entry of the order that names a row already named elsewhere:
    // the same row in a further window, counted once in the progress.
    static constexpr std::size_t kCopy = std::size_t{1} << (std::numeric_limits<std::size_t>::digits - 1);

    struct Task {
        std::size_t begin, end;
        int axis;
        bool otherTried;
        // A part of a divided group of a swept dose: divided again at once,
        // without sorting it for gaps, which a group dense enough to need
        // dividing seldom has. Its gaps are sought only when no line divides it.
        bool dense = false;
        // How much of the order this task and every one below it on the
        // stack still read.
        std::size_t keep = 0;
        SweepWindow window = kEverywhere;
    };

    const AreaItem& item(std::size_t entry) const { return items_[entry & ~kCopy]; }

    static void push(std::vector<Task>& tasks, Task task) {
        task.keep = std::max(task.end, tasks.empty() ? std::size_t{0} : tasks.back().keep);
        tasks.push_back(task);
    }

    // The rows' extent, the work area within it, and the four strips around
    // that: a window each, the work area's with every row that reaches
    // into it, the strips' with the result rows only.
    void pushWindows(std::vector<std::size_t>& order, std::vector<Task>& tasks) {
        if (rows_ == 0) return;
        SweepWindow all{std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(),
                        std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min()};
        for (std::size_t i = 0; i < rows_; ++i) {
            const AreaItem& it = items_[i];
            all = {std::min(all.minX, it.minX), std::min(all.minY, it.minY), std::max(all.maxX, it.maxX),
                   std::max(all.maxY, it.maxY)};
        }
        std::vector<std::pair<SweepWindow, bool>> windows;  // with the source rows or not
        if (!box_) {
            windows.emplace_back(all, true);
        } else {
            const auto clampX = [&](std::int64_t v) { return std::clamp(v, all.minX, all.maxX); };
            const auto clampY = [&](std::int64_t v) { return std::clamp(v, all.minY, all.maxY); };
            const SweepWindow b{clampX(box_->minX), clampY(box_->minY), clampX(box_->maxX), clampY(box_->maxY)};
            windows.emplace_back(b, true);
            windows.emplace_back(SweepWindow{all.minX, all.minY, b.minX, all.maxY}, false);
            windows.emplace_back(SweepWindow{b.maxX, all.minY, all.maxX, all.maxY}, false);
            windows.emplace_back(SweepWindow{b.minX, all.minY, b.maxX, b.minY}, false);
            windows.emplace_back(SweepWindow{b.minX, b.maxY, b.maxX, all.maxY}, false);
        }
        std::vector<bool> named(rows_, false);
        for (const auto& [w, withSources] : windows) {
            if (w.minX >= w.maxX || w.minY >= w.maxY) continue;
            const std::size_t begin = order.size();
            for (std::size_t i = 0; i < rows_; ++i) {
                if ((i & (kTickRows - 1)) == kTickRows - 1 && cancelRequested(cancel_)) throwInterrupted();
                const AreaItem& it = items_[i];
                if ((it.source && !withSources) || it.maxX <= w.minX || it.minX >= w.maxX || it.maxY <= w.minY ||
                    it.minY >= w.maxY) {
                    continue;
                }
                order.push_back(named[i] ? i | kCopy : i);
                named[i] = true;
            }
            if (order.size() > begin) push(tasks, {begin, order.size(), 0, false, true, 0, w});
        }
    }

    // Edges along the axes or at 45 degrees meet a line at a whole
    // coordinate in whole points, so the parts of such a row cut there add
    // up to the row exactly.
    static bool cutsExactly(const AreaItem& item) { return alongGrid(item.rings); }

    // A row's extent along one axis within the window, and the entry.
    struct Key {
        std::int64_t low, high;
        std::size_t index;
        bool operator<(const Key& other) const {
            return low != other.low ? low < other.low : index < other.index;
        }
    };

    // Orders the entries by their rows' low edge along axis, or only puts the
    // median in its place; keys_ then holds the range's extents in the new
    // order. The extents are copied out first: the rows lie far apart in
    // memory, and reading them through the order costs a miss each time.
    void sortByLow(std::vector<std::size_t>& order, std::size_t begin, std::size_t end, int axis,
                   const SweepWindow& window, bool medianOnly) {
        const std::int64_t from = axis == 0 ? window.minX : window.minY;
        const std::int64_t to = axis == 0 ? window.maxX : window.maxY;
        keys_.clear();
        for (std::size_t i = begin; i < end; ++i) {
            if (((i - begin) & (kTickRows - 1)) == kTickRows - 1) tick();
            const AreaItem& it = item(order[i]);
            keys_.push_back(Key{std::max(it.low(axis), from), std::min(it.high(axis), to), order[i]});
        }
        if (medianOnly) {
            std::nth_element(keys_.begin(), keys_.begin() + static_cast<std::ptrdiff_t>((end - begin) / 2), keys_.end());
        } else {
            std::sort(keys_.begin(), keys_.end());
        }
        for (std::size_t i = begin; i < end; ++i) order[i] = keys_[i - begin].index;
    }

    // The part of the row on one side of the line at cut across axis. Each
    // ring is clipped to the half plane on its own, which keeps the winding
    // number of every point on that side, so the non-zero rule unites the
    // parts as it did the row; a ring may come back with edges doubling back
    // along the line, which enclose nothing. Only rows with edges at 0, 45
    // and 90 degrees are cut, whose crossings are whole points.
    static Paths64 part(const AreaItem& item, int axis, std::int64_t cut, bool below) {
        const auto along = [axis](const Point64& p) { return axis == 0 ? p.x : p.y; };
        const auto across = [axis](const Point64& p) { return axis == 0 ? p.y : p.x; };
        const auto inside = [&](const Point64& p) { return below ? along(p) <= cut : along(p) >= cut; };
        const auto crossing = [&](const Point64& p, const Point64& q) {
            const Int128 numerator = Int128(cut - along(p)) * (across(q) - across(p));
            const Int128 denominator = along(q) - along(p);
            const auto offset = static_cast<std::int64_t>(across(p) + numerator / denominator);
            return axis == 0 ? Point64{cut, offset} : Point64{offset, cut};
        };
        Paths64 out;
        for (const RingSpan ring : item.rings) {
            Path64 clipped;
            const std::size_t n = ring.size();
            const auto push = [&clipped](const Point64& p) {
                if (clipped.empty() || !(clipped.back() == p)) clipped.push_back(p);
            };
            for (std::size_t i = 0; i < n; ++i) {
                const Point64& p = ring[i];
                const Point64& q = ring[(i + 1) % n];
                const bool inP = inside(p), inQ = inside(q);
                if (inP) push(p);
                if (inP != inQ && along(p) != cut && along(q) != cut) push(crossing(p, q));
            }
            while (clipped.size() > 1 && clipped.front() == clipped.back()) clipped.pop_back();
            if (clipped.size() < 3 || doubledArea(clipped) == 0) continue;
            out.push_back(std::move(clipped));
        }
        return out;
    }

    // A group that no gap divides (one large row over many small ones) would
    // be measured whole, in one call that grows faster than its rows. It is
    // cut in two instead, at the median row's low edge on either axis: rows
    // on one side stay as they are, the few across the line go to both
    // sides, as two parts (the first part keeps the row's index, so progress
    // counts each row once) or, for the sweep, whole into both windows. Only
    // a line that leaves each side at most three quarters of the rows and
    // crosses at most an eighth of them is taken, and for the clipper only
    // one that crosses rows it cuts exactly; false leaves the group whole.
    bool split(std::vector<std::size_t>& order, const Task& task, std::vector<Task>& tasks) {
        const std::size_t begin = task.begin, end = task.end;
        const std::size_t n = end - begin;
        // Each row passes through about levels_ divisions before its group is
        // measured: the first divisions of a large dose run long before any
        // group is, and count toward the progress this way, paid out in steps
        // as the rows are passed over (see tick), for a division of millions
        // of rows runs for long. The rows of a large group lie far apart in
        // memory, and each costs several times as much to divide as in a
        // small one.
        const std::size_t weight = n > kFarApartRows ? 4 : 1;
        owed_ = std::min(kDivideWork * weight * n / levels_,
                         kDivideWork * rows_ - std::min(divided_, kDivideWork * rows_));
        // About four passes over the rows per axis tried.
        installment_ = owed_ * kTickRows / (4 * n) + 1;
        for (const int axis : {0, 1}) {
            sortByLow(order, begin, end, axis, task.window, true);
            const std::int64_t cut = keys_[n / 2].low;
            std::size_t below = 0, above = 0, across = 0;
            bool exact = true;
            for (auto it = keys_.begin(); it != keys_.end() && exact; ++it) {
                if (it->high <= cut) {
                    ++below;
                } else if (it->low >= cut) {
                    ++above;
                } else {
                    ++across;
                    exact = swept_ || cutsExactly(item(it->index));
                }
            }
            if (!exact || across > n / 8 || 4 * (below + across) > 3 * n || 4 * (above + across) > 3 * n) continue;

            std::vector<std::size_t>& upper = upper_;
            std::vector<std::size_t>& crossing = crossing_;
            upper.clear();
            crossing.clear();
            std::size_t lower = begin;
            for (std::size_t i = begin; i < end; ++i) {
                if (((i - begin) & (kTickRows - 1)) == kTickRows - 1) tick();
                const Key& key = keys_[i - begin];
                const std::size_t index = key.index;
                if (key.high <= cut) {
                    order[lower++] = index;
                } else if (key.low >= cut) {
                    upper.push_back(index);
                } else if (swept_) {
                    order[lower++] = index;
                    upper.push_back(index | kCopy);
                } else {
                    crossing.push_back(index);
                }
            }
            for (std::size_t c = 0; c < crossing.size(); ++c) {
                if ((c & 4095) == 4095) tick();
                const std::size_t index = crossing[c];
                Paths64 low = part(items_[index], axis, cut, true);
                Paths64 high = part(items_[index], axis, cut, false);
                if (low.empty()) std::swap(low, high);
                if (low.empty()) continue;
                const bool source = items_[index].source;
                items_[index].rings = store_.copy(low);
                setBounds(items_[index]);
                (items_[index].high(axis) <= cut ? order[lower++] : upper.emplace_back()) = index;
                if (high.empty()) continue;
                AreaItem piece;
                piece.rings = store_.copy(high);
                piece.source = source;
                setBounds(piece);
                upper.push_back(items_.size());
                items_.push_back(piece);
            }
            const std::size_t upperBegin = order.size();
            order.insert(order.end(), upper.begin(), upper.end());
            pay(owed_);
            SweepWindow lowerWindow = task.window, upperWindow = task.window;
            (axis == 0 ? lowerWindow.maxX : lowerWindow.maxY) = cut;
            (axis == 0 ? upperWindow.minX : upperWindow.minY) = cut;
            push(tasks, {begin, lower, axis, false, swept_, 0, lowerWindow});
            push(tasks, {upperBegin, order.size(), axis, false, swept_, 0, upperWindow});
            return true;
        }
        owed_ = 0;
        return false;
    }

    // Called every kTickRows rows a division passes over: the division's
    // credit is paid in part, which asks the cancel function too.
    void tick() {
        if (owed_ > 0) {
            pay(std::min(installment_, owed_));
        } else if (cancelRequested(cancel_)) {
            throwInterrupted();
        }
    }

    void pay(std::size_t credit) {
        owed_ -= credit;
        divided_ += credit;
        advanced_(credit);
    }

    // How many of the rows counted in the progress the entries name: the
    // parts a split adds and the copies of rows in further windows are not
    // counted again.
    std::size_t rowsAmong(std::vector<std::size_t>::const_iterator first,
                          std::vector<std::size_t>::const_iterator last) const {
        return static_cast<std::size_t>(std::count_if(first, last, [this](std::size_t i) { return i < rows_; }));
    }

    void addLeaf(const std::vector<std::size_t>& order, std::size_t begin, std::size_t end, const SweepWindow& window,
                 std::vector<std::size_t>& batch) {
        if (begin == end) return;
        const auto first = order.begin() + static_cast<std::ptrdiff_t>(begin);
        const auto last = order.begin() + static_cast<std::ptrdiff_t>(end);
        if (end - begin <= kRectangleLeafRows &&
            std::all_of(first, last, [this](std::size_t i) { return item(i).rectangle; })) {
            measureRectangles(first, last, window);
            return;
        }
        if (swept_) {
            measureSwept(first, last, window);
            return;
        }
        batch.insert(batch.end(), first, last);
        if (batch.size() >= kBatchRows) flush(batch);
    }

    // A few axis-parallel rectangles, the commonest group of a cut, need no
    // clipper: the grid of their edges has cells wholly in or out of each.
    void measureRectangles(std::vector<std::size_t>::const_iterator first,
                           std::vector<std::size_t>::const_iterator last, const SweepWindow& window) {
        xs_.clear();
        ys_.clear();
        const auto clipped = [&window](const AreaItem& it) {
            return SweepWindow{std::max(it.minX, window.minX), std::max(it.minY, window.minY),
                               std::min(it.maxX, window.maxX), std::min(it.maxY, window.maxY)};
        };
        for (auto it = first; it != last; ++it) {
            const SweepWindow r = clipped(item(*it));
            if (r.minX >= r.maxX || r.minY >= r.maxY) continue;
            xs_.insert(xs_.end(), {r.minX, r.maxX});
            ys_.insert(ys_.end(), {r.minY, r.maxY});
        }
        advanced_(kMeasureWork * rowsAmong(first, last));
        if (xs_.empty()) return;
        std::sort(xs_.begin(), xs_.end());
        xs_.erase(std::unique(xs_.begin(), xs_.end()), xs_.end());
        std::sort(ys_.begin(), ys_.end());
        ys_.erase(std::unique(ys_.begin(), ys_.end()), ys_.end());
        const std::size_t columns = xs_.size() - 1, rows = ys_.size() - 1;
        cells_.assign(columns * rows, 0);
        const auto index = [](const std::vector<std::int64_t>& edges, std::int64_t value) {
            return static_cast<std::size_t>(std::lower_bound(edges.begin(), edges.end(), value) - edges.begin());
        };
        for (auto it = first; it != last; ++it) {
            const SweepWindow r = clipped(item(*it));
            if (r.minX >= r.maxX || r.minY >= r.maxY) continue;
            const std::uint8_t side = item(*it).source ? 1 : 2;
            const std::size_t x0 = index(xs_, r.minX), x1 = index(xs_, r.maxX);
            const std::size_t y0 = index(ys_, r.minY), y1 = index(ys_, r.maxY);
            for (std::size_t y = y0; y < y1; ++y) {
                for (std::size_t x = x0; x < x1; ++x) cells_[y * columns + x] |= side;
            }
        }
        for (std::size_t y = 0; y < rows; ++y) {
            for (std::size_t x = 0; x < columns; ++x) {
                const std::uint8_t in = cells_[y * columns + x];
                if (in != 1 && in != 2) continue;
                const Int128 doubled = 2 * Int128(xs_[x + 1] - xs_[x]) * (ys_[y + 1] - ys_[y]);
                (in == 1 ? missing_ : added_) += doubled;
            }
        }
    }

    void measureSwept(std::vector<std::size_t>::const_iterator first, std::vector<std::size_t>::const_iterator last,
                      const SweepWindow& window) {
        sweep_.clear();
        for (auto it = first; it != last; ++it) {
            const AreaItem& row = item(*it);
            for (const RingSpan ring : row.rings) sweep_.addRing(ring, row.source);
        }
        Quad missing = 0, added = 0;
        sweep_.measure(window, missing, added, polled_);
        sweptMissing_ += missing;
        sweptAdded_ += added;
        advanced_(kMeasureWork * rowsAmong(first, last));
    }

    void flush(std::vector<std::size_t>& batch) {
        if (batch.empty()) return;
        if (cancelRequested(cancel_)) throwInterrupted();
        BatchUnions unions;
        for (std::size_t index : batch) {
            const AreaItem& row = items_[index];
            unions.add(row.rings, row.source);
        }
        Int128 s = 0, r = 0, u = 0;
        unions.measure(cancel_, s, r, u);
        missing_ += u - r;
        added_ += u - s;
        advanced_(kMeasureWork * rowsAmong(batch.begin(), batch.end()));
        batch.clear();
    }

    AreaItems& items_;
    RingStore& store_;
    int shift_;
    bool swept_;
    std::optional<SweepWindow> box_;
    const CutComparisonCancel& cancel_;
    const std::function<void(std::size_t)>& advanced_;
    std::function<void()> polled_;
    std::size_t rows_ = 0;
    std::size_t levels_ = 1;   // divisions a row passes through, about
    std::size_t divided_ = 0;  // work credited to divisions so far
    std::size_t owed_ = 0;         // of the current division's credit
    std::size_t installment_ = 0;  // paid per kTickRows rows
    Int128 missing_ = 0;  // doubled, from the clipper and the rectangles
    Int128 added_ = 0;
    Quad sweptMissing_ = 0;  // from the sweep
    Quad sweptAdded_ = 0;
    ExactAreaSweep sweep_;
    std::vector<std::int64_t> xs_, ys_;
    std::vector<std::uint8_t> cells_;
    std::vector<Key> keys_;
    std::vector<std::size_t> upper_, crossing_;
};

// The scale of a swept dose. Whole-pm rows keep kScale; a pending row
// with a fraction brings the dose to the finest power of two that keeps its
// rows within kFineBits. The pending rows join the items at that scale,
// whole: the sweep measures source rows only inside the work area.
int rescaleDose(DoseAreas& dose, const std::function<void(std::size_t)>& advanced) {
    const bool fractional = std::any_of(dose.pendingAreas.begin(), dose.pendingAreas.end(), [](const PendingArea& p) {
        return !std::all_of(p.polygons.begin(), p.polygons.end(), exactRings);
    });
    int shift = 1;
    if (fractional) {
        double reach = 0;
        for (std::size_t i = 0; i < dose.areas.size(); ++i) {
            const AreaItem& item = dose.areas[i];
            for (const std::int64_t v : {item.minX, item.minY, item.maxX, item.maxY}) {
                reach = std::max(reach, std::fabs(static_cast<double>(v) / kScale));
            }
        }
        for (const PendingArea& pending : dose.pendingAreas) {
            for (const std::vector<Ring>& polygon : pending.polygons) {
                for (const Ring& ring : polygon) {
                    for (const Vertex& v : ring) reach = std::max({reach, std::fabs(v.x), std::fabs(v.y)});
                }
            }
        }
        reach = std::ceil(reach) + 2;
        shift = std::max(kFineBits - std::ilogb(reach) - 1, 1);
    }
    const std::int64_t factor = std::int64_t(1) << (shift - 1);
    // A large dose's rows lie far apart in memory, and bringing them all to
    // scale takes long enough to show in the progress and to be cancelled.
    std::size_t sinceStep = 0;
    const auto step = [&] {
        if (++sinceStep == 4096) advanced(kRescaleWork * std::exchange(sinceStep, 0));
    };
    for (std::size_t i = 0; i < dose.areas.size(); ++i) {
        step();
        if (factor == 1) continue;
        AreaItem& item = dose.areas[i];
        for (const RingSpan ring : item.rings) {
            for (Point64& p : ring) p = Point64{p.x * factor, p.y * factor};
        }
        item.minX *= factor;
        item.minY *= factor;
        item.maxX *= factor;
        item.maxY *= factor;
    }
    const auto scaled = [shift](double v) { return std::llround(std::ldexp(v, shift)); };
    for (PendingArea& pending : dose.pendingAreas) {
        step();
        AreaItem item;
        item.source = pending.source;
        std::size_t count = 0;
        for (const std::vector<Ring>& polygon : pending.polygons) count += polygon.size();
        item.rings = dose.store.rings(count);
        std::size_t next = 0;
        for (const std::vector<Ring>& polygon : pending.polygons) {
            for (std::size_t r = 0; r < polygon.size(); ++r) {
                Path64 path;
                path.reserve(polygon[r].size());
                for (const Vertex& v : polygon[r]) path.push_back(Point64{scaled(v.x), scaled(v.y)});
                if (path.size() > 1 && path.front() == path.back()) path.pop_back();
                if ((r == 0) != (doubledArea(path) > 0)) std::reverse(path.begin(), path.end());
                const RingSpan ring = dose.store.points(path.size());
                std::copy(path.begin(), path.end(), ring.begin());
                item.rings[next++] = ring;
            }
        }
        setBounds(item);
        dose.areas.push_back(item);
    }
    dose.pendingAreas.clear();
    dose.pendingAreas.shrink_to_fit();
    advanced(kRescaleWork * sinceStep);
    return shift;
}

}  // namespace

std::size_t areaWork(const DoseAreas& dose) {
    const std::size_t rows = dose.areas.size() + dose.pendingAreas.size();
    return (kMeasureWork + kDivideWork + (dose.swept ? kRescaleWork : 0)) * rows;
}

void measureAreas(DoseAreas& dose, const std::optional<WorkArea>& box, const CutComparisonCancel& cancel,
                  const std::function<void(std::size_t)>& advanced, double& missing, double& added) {
    const int shift = dose.swept ? rescaleDose(dose, advanced) : 1;
    std::optional<SweepWindow> window;
    if (box && dose.swept) {
        // Beyond the rows' reach the work area's edges change nothing.
        constexpr std::int64_t reach = std::int64_t{1} << 61;
        const auto units = [shift](std::int64_t v) {
            return static_cast<std::int64_t>(std::clamp<Int128>(Int128(v) << shift, -Int128(reach), Int128(reach)));
        };
        window = SweepWindow{units(box->minX), units(box->minY), units(box->maxX), units(box->maxY)};
    }
    AreaComparison(dose.areas, dose.store, shift, dose.swept, window, cancel, advanced).run(missing, added);
}


}  // namespace cutcompare
