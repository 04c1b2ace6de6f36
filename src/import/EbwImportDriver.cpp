/*
 * Turns a parsed pattern into rows in two passes over the cell hierarchy. The first counts the
 * drawable occurrences one placement of each cell yields and refuses cycles, excess depth and
 * excess counts; the transaction begins only after it. The second walks down from the top cells,
 * combining transforms and doses and extending the instance path, and hands each drawable entity
 * to the writer. That walk has no depth or budget check of its own, so the count must come first.
 * Failures travel as exceptions and become result fields in runEbwImport.
 */
#include "import/EbwImportDriver.h"

#include <cmath>
#include <filesystem>
#include <istream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "import/EbwImportDatabase.h"
#include "import/EbwPatternReader.h"
#include "import/PreparedSourceImport.h"
#include "platform/os/RegularFileInput.h"

namespace {

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// Keeps references to the options and the result, so both must outlive the run.
class EbwImportRun {
public:
    EbwImportRun(const EbwImportOptions& options, EbwImportResult& result, PreparedSourceImport& target)
        : options_(options), result_(result), writer_(target.connection(), options, result) {}

    void run();

private:
    void checkCancel() const {
        if (options_.cancel && options_.cancel()) fail("EBW import cancelled");
    }
    void reportEbwProgress(double percent, const std::string& message) const {
        if (options_.progress) options_.progress(percent, message);
    }
    std::uint64_t countCellOccurrences(std::size_t cell, int depth);
    void expandEbwCell(std::size_t cell, std::size_t top, const Transform& transform, double doseFactor,
                       const std::string& path);
    // checkEbwPattern has already refused references to unknown handles, so at() finds an entry.
    std::size_t referencedCell(const EbwEntity& reference) const {
        return pattern_.cellIndexByHandle.at(reference.cellHandle);
    }

    const EbwImportOptions& options_;
    EbwImportResult& result_;
    EbwImportWriter writer_;
    EbwPattern pattern_;
    // 0 is not yet counted, 1 is on the path being counted, 2 is done, with the cell's counts_ and
    // heights_ entries final.
    std::vector<int> visit_;
    std::vector<std::uint64_t> counts_;
    // Reference levels below each counted cell: with it a chain deeper than
    // the limit fails whichever of its cells the count reaches first, so the
    // recursive expansion stays within the limit.
    std::vector<int> heights_;
};

bool isReference(const EbwEntity& entity) {
    return entity.entityType == static_cast<std::int32_t>(EbwEntityType::CellReference);
}

// Each cell is summed once and its result reused by later references. A cell with two rectangles
// and a 3 by 4 array of a cell holding five entities gives 2 + 12·5 = 62.
std::uint64_t EbwImportRun::countCellOccurrences(std::size_t cell, int depth) {
    checkCancel();
    if (depth > kEbwMaxHierarchyDepth || visit_[cell] == 1) fail("Cyclic/too deep Cell hierarchy");
    if (visit_[cell] == 2) {
        // The stored count may come from a shallower visit, so the levels below are checked again
        // from this depth: a height of 100 passes at depth 28 but fails at 29, since 129 exceeds
        // 128.
        if (depth + heights_[cell] > kEbwMaxHierarchyDepth) fail("Cyclic/too deep Cell hierarchy");
        return counts_[cell];
    }
    visit_[cell] = 1;
    const std::uint64_t budget = options_.occurrenceBudget;
    std::uint64_t sum = 0;
    int height = 0;
    for (const EbwEntity& entity : pattern_.cells[cell].entities) {
        std::uint64_t c = 1;
        if (isReference(entity)) {
            const std::size_t child = referencedCell(entity);
            c = countCellOccurrences(child, depth + 1);
            height = std::max(height, heights_[child] + 1);
            const std::uint64_t elements =
                static_cast<std::uint64_t>(entity.columnCount) * static_cast<std::uint64_t>(entity.rowCount);
            // Dividing first keeps the product from overflowing: with a budget of 10 and c = 3, 10
            // / 3 is 3, so 3 elements pass and 4 fail. The zero test avoids a division by zero,
            // and c then stays 0 whatever the array size.
            if (c != 0 && budget / c < elements) fail("Array exceeds occurrence budget");
            c *= elements;
        }
        // sum never exceeds budget, so this subtraction cannot wrap, whereas sum + c could.
        if (budget - sum < c) fail("Cell exceeds occurrence budget");
        sum += c;
    }
    visit_[cell] = 2;
    counts_[cell] = sum;
    heights_[cell] = height;
    return sum;
}

void EbwImportRun::expandEbwCell(std::size_t cell, std::size_t top, const Transform& t, double doseFactor,
                                 const std::string& path) {
    for (const EbwEntity& entity : pattern_.cells[cell].entities) {
        checkCancel();
        if (!isReference(entity)) {
            writer_.writeOccurrence(entity, cell, top, t, doseFactor, path);
            continue;
        }
        const std::size_t child = referencedCell(entity);
        // The count sets no limit on an array of an empty child, so without this skip the loops
        // could step through a huge array that yields no row.
        if (counts_[child] == 0) continue;
        const double m = entity.mirror ? -1.0 : 1.0;
        const double s = entity.scale;
        // The local matrix flips y first when mirrored, then scales and rotates: with angle 0,
        // scale 2 and mirror, (1, 1) goes to (2, -2).
        const double l00 = s * std::cos(entity.angle);
        const double l01 = -m * s * std::sin(entity.angle);
        const double l10 = s * std::sin(entity.angle);
        const double l11 = m * s * std::cos(entity.angle);
        const double hc = std::hypot(entity.dirColX, entity.dirColY);
        const double hr = std::hypot(entity.dirRowX, entity.dirRowY);
        const std::string prefix = path + "/" + std::to_string(entity.handle) + "[";
        for (std::int32_t c = 0; c < entity.columnCount; ++c) {
            for (std::int32_t r = 0; r < entity.rowCount; ++r) {
                double px = entity.centerX;
                double py = entity.centerY;
                // The division happens only past the first column, so a single column may have a
                // zero direction vector. The interval is a length along the normalised direction:
                // (3, 4) with interval 10 puts column 2 at (12, 16) from the centre. Rows work the
                // same way.
                if (c != 0) {
                    px += entity.dirColX / hc * entity.intervalX * c;
                    py += entity.dirColY / hc * entity.intervalX * c;
                }
                if (r != 0) {
                    px += entity.dirRowX / hr * entity.intervalY * r;
                    py += entity.dirRowY / hr * entity.intervalY * r;
                }
                // The child goes through its local matrix first and t second, so the factors must
                // not be swapped. (px, py) is in the parent's coordinates and therefore passes
                // through t as a point.
                Transform childTransform;
                childTransform.m00 = t.m00 * l00 + t.m01 * l10;
                childTransform.m01 = t.m00 * l01 + t.m01 * l11;
                childTransform.m10 = t.m10 * l00 + t.m11 * l10;
                childTransform.m11 = t.m10 * l01 + t.m11 * l11;
                childTransform.tx = t.m00 * px + t.m01 * py + t.tx;
                childTransform.ty = t.m10 * px + t.m11 * py + t.ty;
                // Doses multiply down the path. The path names column before row, as in
                // "TOP/17[2,0]".
                expandEbwCell(child, top, childTransform, doseFactor * entity.dose,
                              prefix + std::to_string(c) + "," + std::to_string(r) + "]");
            }
        }
    }
}

void EbwImportRun::run() {
    if (options_.sourcePath.empty() || !std::isfinite(options_.curveTolerancePm) || options_.curveTolerancePm < 1.0 ||
        options_.occurrenceBudget == 0 || options_.outputRowBudget == 0) {
        fail("Invalid EBW import options");
    }
    checkCancel();
    // Opened without blocking: a FIFO would otherwise hang the import out of
    // reach of its cancel.
    const tv::os::RegularFileInput file = tv::os::RegularFileInput::open(options_.sourcePath);
    if (!file.ok()) fail("Cannot open EBW file: " + options_.sourcePath + ": " + file.failureText());
    tv::os::DescriptorStreamBuffer buffer(file.fd());
    std::istream in(&buffer);
    // A failed read ends the stream early; its cause, not the parser's
    // complaint about the missing rest, is the import's failure.
    const auto readFailure = [&] {
        return "Cannot open EBW file: " + options_.sourcePath + ": " +
               std::generic_category().message(buffer.readError());
    };
    try {
        pattern_ = readEbwPattern(in, options_, result_);
    } catch (const std::exception&) {
        if (buffer.readError() != 0) fail(readFailure());
        throw;
    }
    // Needed after a successful parse too: a failed read looks like the end of the file, and the
    // text before it may already be complete JSON.
    if (buffer.readError() != 0) fail(readFailure());

    const std::size_t cellCount = pattern_.cells.size();
    visit_.assign(cellCount, 0);
    counts_.assign(cellCount, 0);
    heights_.assign(cellCount, 0);
    // Counting starts from every cell because the members of a cycle are all referenced, so none
    // is a top cell, and starting from the top cells alone could miss them.
    for (std::size_t cell = 0; cell < cellCount; ++cell) countCellOccurrences(cell, 0);
    std::uint64_t total = 0;
    for (std::size_t top : pattern_.topCells) {
        // Top cells that fit one by one may still exceed the budget together: with 100 allowed and
        // two of 60, the second fails as 40 < 60.
        if (options_.occurrenceBudget - total < counts_[top]) fail("Import exceeds occurrence budget");
        total += counts_[top];
    }
    if (total == 0) fail("EBW has no drawable entities");
    reportEbwProgress(10.0, "EBW parsed");

    // The tables must exist before the first occurrence is written, and commit comes last so that
    // a failure in any earlier step leaves the transaction uncommitted.
    writer_.begin();
    writer_.writeSourceTables(pattern_.cells, pattern_.document);
    writer_.setCells(&pattern_.cells);
    writer_.setExpectedTotal(total);
    for (std::size_t top : pattern_.topCells) {
        expandEbwCell(top, top, Transform{}, 1.0, pattern_.cells[top].name);
    }
    if (result_.occurrenceCount != total) fail("EBW occurrence count mismatch");
    writer_.close();
    writer_.commit();
    result_.ok = true;
    reportEbwProgress(100.0, "EBW import complete");
}

}  // namespace

void runEbwImport(const EbwImportOptions& options, PreparedSourceImport& target, EbwImportResult& result) {
    result = EbwImportResult{};
    try {
        EbwImportRun run(options, result, target);
        run.run();
    } catch (const std::exception& e) {
        result.ok = false;
        // The callback is asked again instead of the message being examined, so any failure counts
        // as cancelled if cancel is requested by now.
        result.cancelled = options.cancel && options.cancel();
        result.error = e.what();
        if (result.error.empty()) result.error = "Unexpected EBW import failure";
    } catch (...) {
        result.ok = false;
        result.error = "Unexpected EBW import failure";
    }
}

std::shared_ptr<PreparedSourceImport> importEbwToPreparedSource(const EbwImportOptions& options,
                                                                EbwImportResult& result) {
    try {
        auto prepared = PreparedSourceImport::create();
        runEbwImport(options, *prepared, result);
        if (result.ok) return prepared;
    } catch (const std::exception& e) {
        result = EbwImportResult{};
        result.error = e.what();
    }
    return nullptr;
}
