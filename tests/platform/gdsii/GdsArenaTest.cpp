/*
 * Checks that elements read from a GDSII stream take their memory from a counted arena and hand it
 * back once nothing uses them. The tests build one large stream with layoutBytes(), read it with
 * readLayout() and compare elementArenaBytes() with a figure taken before the read. That counter
 * is shared by the whole process, so each test measures against its own starting value, and the
 * objects that hold elements must be gone before the final comparison. The threaded test also
 * reduces each library to a string with summary(), so that reads can be compared after the fact.
 */
#include "platform/gdsii/GdsArena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "GdsTestWriter.h"
#include "platform/gdsii/GdsReader.h"
#include "platform/gdsii/GdsRecords.h"

namespace {

using namespace tv::gdsii;
using tvtest::GdsPoint;
using tvtest::GdsTestWriter;

constexpr int kBoundaries = 30000;  // several chunks' worth of elements
constexpr std::int32_t kLargePoints = 20000;  // one point array larger than a chunk hands out

// A top cell of paths, texts and placements of a child of many boundaries,
// one of them with more points than one XY record holds.
std::string layoutBytes() {
    // The child is written before TOP and so becomes cell 0, with TOP as cell 1; the tests index
    // the cells by that order.
    GdsTestWriter writer;
    writer.beginStructure("CHILD_WITH_A_NAME_LONGER_THAN_FIFTEEN");
    for (int i = 0; i < kBoundaries; ++i) {
        const std::int32_t x = i * 10;
        // Each rectangle is 5 by 7 units and starts 10 units after the previous one, so a polygon
        // can be recognised by its x alone: number 101 starts at 1010 and its second corner is at
        // 1015.
        writer.boundary(i % 4, 0, {{x, 0}, {x + 5, 0}, {x + 5, 7}, {x, 7}});
    }
    // The large boundary is written record by record because it needs several XY records. A
    // record's length is a 16-bit number, and 20000 points of 8 bytes each are 160000 bytes, so
    // they go out as four records of 5000 points.
    writer.record(static_cast<std::uint8_t>(GdsRecordType::Boundary), static_cast<std::uint8_t>(GdsDataType::NoData));
    writer.record(static_cast<std::uint8_t>(GdsRecordType::Layer), static_cast<std::uint8_t>(GdsDataType::Int16),
                  GdsTestWriter::int16s({9}));
    writer.record(static_cast<std::uint8_t>(GdsRecordType::Datatype), static_cast<std::uint8_t>(GdsDataType::Int16),
                  GdsTestWriter::int16s({0}));
    for (std::int32_t start = 0; start < kLargePoints; start += 5000) {
        std::vector<std::int32_t> values;
        for (std::int32_t i = start; i < start + 5000; ++i) {
            values.push_back(i);
            // The y values alternate between 0 and 3, so the last point (19999, 3) differs from
            // the first (0, 0). No point can be taken for a closing one and dropped, and the count
            // stays at exactly kLargePoints.
            values.push_back(i % 2 == 0 ? 0 : 3);
        }
        writer.record(static_cast<std::uint8_t>(GdsRecordType::Xy), static_cast<std::uint8_t>(GdsDataType::Int32),
                      GdsTestWriter::int32s(values));
    }
    writer.record(static_cast<std::uint8_t>(GdsRecordType::EndEl), static_cast<std::uint8_t>(GdsDataType::NoData));
    writer.endStructure();
    writer.beginStructure("TOP");
    // SREF i lands at index i of the reference array, which puts the AREF at index 2000 and the
    // unresolved reference at 2001. Path i lies at y = i, and every hundredth round adds a label,
    // 20 in total.
    for (int i = 0; i < 2000; ++i) {
        writer.sref("CHILD_WITH_A_NAME_LONGER_THAN_FIFTEEN", {i, 0});
        writer.path(5, 1, {{0, i}, {100, i}}, 4);
        if (i % 100 == 0) writer.text(6, 0, {i, i}, "label " + std::to_string(i));
    }
    writer.aref("CHILD_WITH_A_NAME_LONGER_THAN_FIFTEEN", 3, 2, {0, 0}, {300, 0}, {0, 200});
    // No structure has this name, so a successful read of this stream ends with a MissingReference
    // warning, which readLayout() expects instead of Ok.
    writer.sref("MISSING", {1, 1});
    writer.endStructure();
    return writer.finish();
}

Library readLayout(const std::string& bytes) {
    GdsReadStatus status;
    Library library = readGdsBytes(bytes, 1e-6, 1e-3, status);
    EXPECT_EQ(status.code, GdsReadCode::MissingReference) << status.message;
    return library;
}

// What a read gave, down to every point, for comparing reads.
std::string summary(const Library& library) {
    std::string text;
    for (const auto& cell : library.cell_array) {
        text += cell->name + ":";
        for (const auto& polygon : cell->polygon_array) {
            text += std::to_string(polygon->tag) + "/" + std::to_string(polygon->point_array.size());
            // The result of toDatabaseUnits() is dereferenced unchecked, so this works only on
            // coordinates that are whole database units, as those of a freshly read library are.
            // Polygons add their x values; a path adds the y of its second point, which equals its
            // index in TOP.
            for (const Vec2& p : polygon->point_array) text += "," + std::to_string(*library.toDatabaseUnits(p.x));
        }
        for (const auto& path : cell->path_array) text += "p" + std::to_string(*library.toDatabaseUnits(path->point_array[1].y));
        for (const auto& label : cell->label_array) text += "t" + label->text;
        for (const auto& reference : cell->reference_array) {
            text += "r" + reference->name.str() + std::to_string(static_cast<int>(reference->type)) +
                    std::to_string(reference->repetition->columns);
        }
    }
    return text;
}

TEST(GdsArena, ALibraryReturnsAllItsMemoryWhenDestroyed) {
    const std::string bytes = layoutBytes();
    const std::uint64_t before = elementArenaBytes();
    {
        // Both this library and the one it is moved into end with the inner scope, so the count
        // taken after the brace sees neither of them.
        Library library = readLayout(bytes);
        EXPECT_GT(elementArenaBytes(), before);
        const Cell& child = *library.cell_array.at(0);
        ASSERT_EQ(child.polygon_array.size(), static_cast<std::size_t>(kBoundaries) + 1);
        EXPECT_EQ(child.polygon_array.back()->point_array.size(), static_cast<std::size_t>(kLargePoints));
        EXPECT_EQ(library.cell_array.at(1)->reference_array.at(0)->cell, &child);
        // Moving the library keeps every element where it is.
        const Polygon* first = child.polygon_array.front().get();
        Library moved = std::move(library);
        EXPECT_EQ(moved.cell_array.at(0)->polygon_array.front().get(), first);
    }
    EXPECT_EQ(elementArenaBytes(), before);
    // A failed read keeps nothing either.
    GdsReadStatus status;
    // Cutting 4 bytes removes just the ENDLIB record. The read therefore fails only after every
    // element has been built, which is the case with the most memory to give back. The failed
    // library is still in scope when the bytes are compared, so it must hold none itself.
    const Library failed = readGdsBytes(bytes.substr(0, bytes.size() - 4), 1e-6, 1e-3, status);
    EXPECT_EQ(status.code, GdsReadCode::Truncated);
    EXPECT_EQ(elementArenaBytes(), before);
}

TEST(GdsArena, ElementsOutliveTheirLibraryAndChangeOnTheirOwn) {
    const std::string bytes = layoutBytes();
    const std::uint64_t before = elementArenaBytes();
    std::unique_ptr<Polygon> kept;
    std::unique_ptr<Reference> reference;
    std::unique_ptr<Path> path;
    {
        Library library = readLayout(bytes);
        Cell& child = *library.cell_array.at(0);
        Cell& top = *library.cell_array.at(1);
        // Every other element goes early, one by one.
        for (std::size_t i = 0; i < child.polygon_array.size(); i += 2) child.polygon_array[i].reset();
        kept = std::move(child.polygon_array.at(101));
        reference = std::move(top.reference_array.at(2000));  // the AREF
        path = std::move(top.path_array.at(7));
        // Grown after the read, the points move to the heap; the rest stay.
        for (int i = 0; i < 100; ++i) kept->point_array.push_back({static_cast<double>(i), 1.0});
        // This polygon is made outside the read but owned by a cell of the library, so destroying
        // the library has to free elements of both origins from one array.
        top.polygon_array.push_back(std::make_unique<Polygon>());
        top.polygon_array.back()->copy_from(*kept);
    }
    EXPECT_GT(elementArenaBytes(), before) << "chunks of elements still alive stay";
    // Four corners from the read plus 100 pushed points. Index 1 is the corner at 1015 units,
    // 1.015 in micrometres, and index 103 is the last push, with i = 99.
    ASSERT_EQ(kept->point_array.size(), 104u);
    EXPECT_DOUBLE_EQ(kept->point_array[1].x, 1.015);
    EXPECT_DOUBLE_EQ(kept->point_array[103].x, 99.0);
    EXPECT_EQ(reference->name, "CHILD_WITH_A_NAME_LONGER_THAN_FIFTEEN");
    EXPECT_EQ(reference->repetition->type, RepetitionType::Rectangular);
    EXPECT_EQ(reference->repetition->columns, 3u);
    EXPECT_DOUBLE_EQ(path->point_array[0].y, 0.007);

    // Copies are independent of the original: the repetition is copied, the name shared or replaced.
    Reference copy = *reference;
    copy.repetition.edit().columns = 9;
    copy.name = copy.name.str() + "_COPY";
    EXPECT_EQ(reference->repetition->columns, 3u);
    EXPECT_EQ(reference->name, "CHILD_WITH_A_NAME_LONGER_THAN_FIFTEEN");
    EXPECT_EQ(copy.name, "CHILD_WITH_A_NAME_LONGER_THAN_FIFTEEN_COPY");
    EXPECT_EQ(Reference().repetition->type, RepetitionType::None);

    // Elements made outside a read live on the heap.
    const std::uint64_t held = elementArenaBytes();
    auto made = std::make_unique<Label>();
    made->text = "made by hand";
    auto points = std::make_unique<Path>();
    points->point_array.assign(1000, Vec2{1.0, 2.0});
    EXPECT_EQ(elementArenaBytes(), held);

    kept.reset();
    reference.reset();
    path.reset();
    // The copied reference, the label and the second path are still alive here, so equality also
    // shows that none of them keeps arena memory in use.
    EXPECT_EQ(elementArenaBytes(), before);
}

TEST(GdsArena, ReadsOnSeveralThreadsAtOnceAgreeAndReturnTheirMemory) {
    const std::string bytes = layoutBytes();
    const std::uint64_t before = elementArenaBytes();
    // The library is a temporary that dies at the end of this statement, so the next line can
    // already expect the starting count.
    const std::string expected = summary(readLayout(bytes));
    EXPECT_EQ(elementArenaBytes(), before);

    constexpr int kThreads = 4;
    // Both vectors get their full size before any thread starts. Each thread then writes only its
    // own slot and no vector reallocates, so no lock is needed.
    std::vector<Library> libraries(kThreads);
    std::vector<std::string> summaries(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each round's assignment replaces the library of the round before, so memory is freed
            // on one thread while other threads are still reading.
            for (int round = 0; round < 3; ++round) libraries[t] = readLayout(bytes);
            summaries[t] = summary(libraries[t]);
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(summaries[t], expected) << "thread " << t;

    // Destroyed on other threads than those that read them, the libraries still give everything back.
    threads.clear();
    // Thread t clears the slot of its neighbour, and thread 3 wraps round to slot 0, so each slot
    // is again touched by exactly one thread.
    for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { libraries[(t + 1) % kThreads] = Library(); });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(elementArenaBytes(), before);
}

}  // namespace
