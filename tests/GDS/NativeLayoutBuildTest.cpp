#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <set>

#include "GDS/GDSReader.h"
#include "GDS/GdsPreviewDocument.h"
#include "GDS/LayoutBusinessSidecar.h"
#include "GDS/LayoutBusinessSidecarIndex.h"
#include "GDS/PreparedLayoutGeometry.h"
#include "GDS/SourceOccurrences.h"
#include "GdsTestWriter.h"
#include "ReaderTestSupport.h"
#include "TestSupport.h"
#include "display_model/DisplayDocument.h"
#include "platform/klayout/Properties.h"

namespace {

using namespace tv::gdsii;
using tvtest::GdsPlacement;
using tvtest::GdsPoint;
using tvtest::GdsTestWriter;
namespace fs = std::filesystem;

const std::vector<GdsPoint> kSquare = {{0, 0}, {1000, 0}, {1000, 1000}, {0, 1000}};
const std::vector<GdsPoint> kKeyhole = {{0, 0},   {100, 0}, {100, 100}, {0, 100}, {0, 50},  {25, 50},
                                        {25, 75}, {75, 75}, {75, 25},   {25, 25}, {25, 50}, {0, 50}};
// A square whose bottom edge overshoots to (15, 0) and comes back: a spike.
const std::vector<GdsPoint> kSpiked = {{0, 0}, {15, 0}, {10, 0}, {10, 10}, {0, 10}};

// A progress callback that starts answering "cancelled" from its n-th
// question on, or once a percent reaches a threshold, or once raised.
class Cancel : public ProgressCallbackPercents {
public:
    void percent(double value) override {
        percents.push_back(value);
        if (value >= atPercent) raised = true;
    }
    void stage(int) override {}
    bool isCancelled() override {
        ++polls;
        if (atPoll != 0 && polls >= atPoll) raised = true;
        return raised;
    }
    void detail(const std::string&) override {}

    std::size_t atPoll = 0;
    double atPercent = std::numeric_limits<double>::infinity();
    bool raised = false;
    std::size_t polls = 0;
    std::vector<double> percents;
};

class NativeLayoutBuild : public ::testing::Test {
protected:
    // Writes the stream to a file of its own and reads it, as an import does.
    std::unique_ptr<GDSReader> read(const std::string& bytes, ProgressCallbackPercents* progress = nullptr) {
        const fs::path path = dir_ / ("in" + std::to_string(++files_) + ".gds");
        tvtest::writeGdsFile(path, bytes);
        lastPath = path;
        return GDSReader::create(path.wstring().c_str(), progress,
                                 [this](const char* mark) { marks.emplace_back(mark); });
    }
    static NativeLayoutResult prepare(GDSReader& reader, const std::string& root) {
        return reader.prepareNativeLayout("task-7", "coordinator-reader-7", 3, root);
    }
    // Reads the stream and prepares TOP; marks holds the build's own marks.
    NativeLayoutResult readAndPrepare(const std::string& bytes, ProgressCallbackPercents& progress) {
        std::unique_ptr<GDSReader> reader = read(bytes, &progress);
        marks.clear();
        const NativeLayoutResult result = prepare(*reader, "TOP");
        EXPECT_EQ(reader->takePreparedNativeLayout() != nullptr, result.code == 0);
        return result;
    }

    tvtest::TempDir dir_;
    tvtest::ScopedEnv log_{"TARVELO_IMPORT_LOG_FILE", (dir_ / "import.log").string()};
    int files_ = 0;
    fs::path lastPath;
    std::vector<std::string> marks;
};

// B (a square), then TOP: the keyhole, the spiked square, B placed once turned
// by 90 degrees, mirrored and doubled at (100, 200), and B on a 3 x 1 array
// whose column step of 10/3 units is fractional.
std::string richStream() {
    GdsTestWriter writer;
    writer.beginStructure("B").boundary(1, 0, kSquare).endStructure();
    writer.beginStructure("TOP")
        .boundary(1, 0, kKeyhole)
        .boundary(2, 5, kSpiked)
        .sref("B", {100, 200}, GdsPlacement{true, 2.0, 90.0})
        .aref("B", 3, 1, {0, 5000}, {10, 5000}, {0, 5000})
        .endStructure();
    return writer.finish();
}

TEST_F(NativeLayoutBuild, ResultCodesAndTheirMessages) {
    const auto twoCells = [](const std::string& secondName) {
        return GdsTestWriter().beginStructure("A").boundary(1, 0, kSquare).endStructure()
            .beginStructure(secondName).boundary(1, 0, kSquare).endStructure().finish();
    };
    const std::string topOverB =
        GdsTestWriter().beginStructure("B").boundary(1, 0, kSquare).endStructure()
            .beginStructure("TOP").sref("B", {0, 0}).endStructure().finish();
    using Run = std::function<NativeLayoutResult(GDSReader&)>;
    const auto build = [](std::function<void(GdsSourceIdentity&, GdsTaskIdentity&, std::uint64_t&)> change) {
        return [change](GDSReader& reader) {
            GdsSourceIdentity source{"/x/in.gds", "in.gds", 10, 1e-6, 1e-9, "gds-reader:r"};
            GdsTaskIdentity task{"task", "r", "TOP"};
            std::uint64_t generation = 1;
            change(source, task, generation);
            return reader.buildNativeLayout(source, task, generation, "TOP");
        };
    };
    struct Case {
        const char* name;
        std::string stream;
        std::function<void(GDSReader&)> edit;  // applied to the parsed library before the build
        Run run;                                // default: prepare TOP
        int code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no cells", GdsTestWriter().finish(), {}, {}, 1, "GDS source contains no cells"},
        {"empty task id", topOverB, {}, build([](auto&, GdsTaskIdentity& t, auto&) { t.taskId.clear(); }), 2,
         "source or task identity is incomplete"},
        {"generation 0", topOverB, {}, build([](auto&, auto&, std::uint64_t& g) { g = 0; }), 2,
         "source or task identity is incomplete"},
        {"root other than the task's", topOverB, {}, build([](auto&, GdsTaskIdentity& t, auto&) { t.selectedRootName = "B"; }),
         2, "source or task identity is incomplete"},
        {"duplicate cell name", twoCells("A"), {}, [](GDSReader& r) { return prepare(r, "A"); }, 2,
         "GDS cells must have unique non-empty names"},
        {"file gone before the preparation", topOverB, [this](GDSReader&) { fs::remove(lastPath); }, {}, 2,
         "GDS source identity is unavailable for native preparation"},
        {"database unit other than the file's", topOverB, {},
         build([](GdsSourceIdentity& s, auto&, auto&) { s.databaseUnitMetres = 2e-9; }), 3,
         "source units do not match parsed library units"},
        {"database unit 0", topOverB, {}, build([](GdsSourceIdentity& s, auto&, auto&) { s.databaseUnitMetres = 0; }), 3,
         "source units do not match parsed library units"},
        {"database unit not a number", topOverB, {},
         build([](GdsSourceIdentity& s, auto&, auto&) { s.databaseUnitMetres = std::nan(""); }), 3,
         "source units do not match parsed library units"},
        {"root placed by another cell", topOverB, {}, [](GDSReader& r) { return prepare(r, "B"); }, 4,
         "selected GDS root does not exist or is not a source top"},
        {"root missing", topOverB, {}, [](GDSReader& r) { return prepare(r, "NONE"); }, 4,
         "selected GDS root does not exist or is not a source top"},
        {"path", GdsTestWriter().beginStructure("TOP").path(1, 0, {{0, 0}, {100, 0}}, 10).endStructure().finish(), {}, {},
         5, "GDS library contains an unsupported path or label element"},
        {"label", GdsTestWriter().beginStructure("TOP").text(1, 0, {0, 0}, "x").endStructure().finish(), {}, {}, 5,
         "GDS library contains an unsupported path or label element"},
        {"explicit repetition", topOverB,
         [](GDSReader& r) {
             Repetition& repetition = r.library.cell_array[1]->reference_array[0]->repetition.edit();
             repetition.type = RepetitionType::Explicit;
             repetition.offsets = {{1, 0}};
         },
         {}, 5, "GDS reference repetition is not a lossless SREF/AREF carrier"},
        {"dose property missing", GdsTestWriter("Layout_Engine.db").beginStructure("TOP").boundary(1, 0, kSquare)
                                      .endStructure().finish(),
         {}, {}, 5, "GDS 导入失败：Cell「TOP」的第 1 个多边形的剂量属性 15 无效。"},
        {"AREF of two columns on a zero vector",
         GdsTestWriter().beginStructure("B").boundary(1, 0, kSquare).endStructure()
             .beginStructure("TOP").aref("B", 2, 1, {0, 0}, {0, 0}, {0, 0}).endStructure().finish(),
         {}, {}, 6, "GDS AREF vectors or dimensions are not representable"},
        {"bow-tie", GdsTestWriter().beginStructure("TOP").boundary(1, 0, {{0, 0}, {20, 20}, {20, 0}, {0, 10}}).endStructure()
                        .finish(),
         {}, {}, 7,
         "GDS 导入失败：Cell「TOP」的第 1 个多边形（图层 1，数据类型 0，顶点数 4）存在无法保持面积和孔洞结构的自交、重合边或退化轮廓。"
         "未跳过任何图形，请修复源文件后重新导入。"},
        {"dangling reference", GdsTestWriter().beginStructure("TOP").sref("NOWHERE", {0, 0}).endStructure().finish(), {},
         {}, 8, "GDS library contains a dangling reference"},
        {"raw cells", topOverB, [](GDSReader& r) { r.library.rawcell_array.push_back(std::make_unique<RawCell>()); }, {}, 8,
         "raw GDS cells are not resolved into the complete library"},
        {"cycle outside the root",
         GdsTestWriter().beginStructure("TOP").boundary(1, 0, kSquare).endStructure()
             .beginStructure("A").sref("B", {0, 0}).endStructure()
             .beginStructure("B").sref("A", {0, 0}).endStructure().finish(),
         {}, {}, 9, "GDS library contains a recursive reference"},
        {"polygon beyond 32 bits", topOverB,
         [](GDSReader& r) {
             auto& points = r.library.cell_array[0]->polygon_array[0]->point_array;
             points.set(1, {3000000.0, points[1].y});
         }, {}, 10,
         "GDS polygon coordinate overflows native database coordinates"},
        {"origin beyond 32 bits", topOverB,
         [](GDSReader& r) { r.library.cell_array[1]->reference_array[0]->origin.x = -3000000.0; }, {}, 10,
         "GDS reference origin cannot round-trip through native coordinates"},
        {"magnification 0",
         GdsTestWriter().beginStructure("B").boundary(1, 0, kSquare).endStructure()
             .beginStructure("TOP").sref("B", {0, 0}, GdsPlacement{false, 0.0, 0.0}).endStructure().finish(),
         {}, {}, 11, "GDS reference transform is not a finite similarity transform"},
        {"rotation not a number", topOverB,
         [](GDSReader& r) { r.library.cell_array[1]->reference_array[0]->rotation = std::nan(""); }, {}, 11,
         "GDS reference transform is not a finite similarity transform"},
        {"no display identity index", topOverB, [](GDSReader& r) { r.displayIdentityIndex.reset(); }, {}, 13,
         "source identity index requires display and sidecar inputs"},
        {"a layout already parked", topOverB, [](GDSReader& r) { ASSERT_EQ(prepare(r, "TOP").code, 0); }, {}, 14,
         "a prepared native layout already exists"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Cancel progress;
        std::unique_ptr<GDSReader> reader = read(c.stream, &progress);
        if (c.edit) c.edit(*reader);
        const auto parkedBefore = reader->preparedNativeLayout.get();
        const auto sidecarBefore = reader->nativeSidecar;
        const NativeLayoutResult result = c.run ? c.run(*reader) : prepare(*reader, "TOP");
        EXPECT_EQ(result.code, c.code);
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(result.cellCount + result.shapeCount + result.instanceCount + result.localShapeCount, 0u);
        EXPECT_EQ(reader->preparedNativeLayout.get(), parkedBefore) << "nothing parked by a refusal";
        EXPECT_EQ(reader->nativeSidecar, sidecarBefore);
    }

    // Already cancelled: refused before anything else.
    Cancel cancelled;
    cancelled.raised = true;
    std::unique_ptr<GDSReader> reader = read(topOverB, &cancelled);
    const NativeLayoutResult result = prepare(*reader, "TOP");
    EXPECT_EQ(result.code, 15);
    EXPECT_EQ(result.message, "GDS native layout preparation cancelled");
}

TEST_F(NativeLayoutBuild, TheLayoutHoldsEveryCellShapeAndInstanceWithItsLocalShapeId) {
    Cancel progress;
    std::unique_ptr<GDSReader> reader = read(richStream(), &progress);
    const NativeLayoutResult result = prepare(*reader, "TOP");
    ASSERT_EQ(result.code, 0) << result.message;
    EXPECT_TRUE(result.message.empty());
    EXPECT_EQ(result.cellCount, 2u);
    EXPECT_EQ(result.shapeCount, 3u);
    EXPECT_EQ(result.instanceCount, 3u) << "the SREF and the array's two fragments";
    EXPECT_EQ(result.localShapeCount, 3u);
    EXPECT_EQ(marks, (std::vector<std::string>{"file-read-begin", "file-read-end", "identity-index-begin",
                                               "identity-index-end", "hierarchy-audit-begin", "hierarchy-audit-end"}));
    ASSERT_FALSE(progress.percents.empty());
    EXPECT_TRUE(std::is_sorted(progress.percents.begin(), progress.percents.end()));
    EXPECT_EQ(progress.percents.back(), 100.0);

    // The spike went out of the library's own point list.
    std::vector<std::pair<long, long>> cleaned;
    for (const Vec2& p : reader->library.cell_array[1]->polygon_array[1]->point_array) {
        cleaned.emplace_back(std::lround(p.x * 1000), std::lround(p.y * 1000));
    }
    EXPECT_EQ(cleaned, (std::vector<std::pair<long, long>>{{0, 0}, {10, 0}, {10, 10}, {0, 10}}));

    std::unique_ptr<PreparedLayoutGeometry> prepared = reader->takePreparedNativeLayout();
    ASSERT_NE(prepared, nullptr);
    EXPECT_EQ(reader->takePreparedNativeLayout(), nullptr);
    const db::Layout& layout = *prepared->layout;
    EXPECT_DOUBLE_EQ(layout.dbu(), 0.001);
    EXPECT_TRUE(layout.is_updated());
    ASSERT_EQ(layout.cells(), 2u);
    EXPECT_STREQ(layout.cell_name(0), "B");
    EXPECT_STREQ(layout.cell_name(1), "TOP");
    EXPECT_EQ(prepared->topCell, 1u);
    ASSERT_EQ(layout.layers(), 2u);
    EXPECT_EQ(layout.get_properties(0), db::LayerProperties(1, 0));
    EXPECT_EQ(layout.get_properties(1), db::LayerProperties(2, 5));

    // Local shape ids in library order; the keyhole is one polygon with a hole.
    const auto localId = [](const db::Shape& shape) {
        return db::properties(shape.prop_id()).value(kLocalShapeIdProperty).to_ulonglong();
    };
    const db::Shapes& bShapes = layout.cell(0).shapes(0);
    ASSERT_EQ(bShapes.size(), 1u);
    EXPECT_EQ(localId(*bShapes.begin(db::ShapeIterator::All)), 1u);
    const db::Shapes& keyholes = layout.cell(1).shapes(0);
    ASSERT_EQ(keyholes.size(), 1u);
    db::Polygon keyhole;
    ASSERT_TRUE(keyholes.begin(db::ShapeIterator::All)->polygon(keyhole));
    EXPECT_EQ(localId(*keyholes.begin(db::ShapeIterator::All)), 2u);
    EXPECT_EQ(keyhole.holes(), 1u);
    EXPECT_EQ(keyhole.area2(), 2 * (100 * 100 - 50 * 50));
    const db::Shapes& spiked = layout.cell(1).shapes(1);
    ASSERT_EQ(spiked.size(), 1u);
    db::Polygon square;
    ASSERT_TRUE(spiked.begin(db::ShapeIterator::All)->polygon(square));
    EXPECT_EQ(localId(*spiked.begin(db::ShapeIterator::All)), 3u);
    EXPECT_EQ(square, db::Polygon(db::Box(0, 0, 10, 10)));
    const db::PropertiesSet& properties = db::properties(spiked.begin(db::ShapeIterator::All)->prop_id());
    EXPECT_EQ(properties.size(), 1u);
    EXPECT_TRUE(properties.begin()->first.is_string());

    // The SREF keeps its transformation; the array is two fragments at 0 and 7.
    const db::Instances& instances = layout.cell(1).instances();
    ASSERT_EQ(instances.size(), 3u);
    const db::CellInstArray& sref = instances[0];
    EXPECT_EQ(sref.cell_index(), 0u);
    EXPECT_FALSE(sref.is_regular_array());
    EXPECT_EQ(sref.complex_trans(), db::ICplxTrans(2.0, 90.0, true, db::Vector(100, 200)));
    db::Vector a, b;
    unsigned long na = 0, nb = 0;
    ASSERT_TRUE(instances[1].is_regular_array(a, b, na, nb));
    EXPECT_EQ(instances[1].front().disp(), db::Vector(0, 5000));
    EXPECT_EQ(std::make_tuple(a, b, na, nb), std::make_tuple(db::Vector(0, 0), db::Vector(3, 0), 1ul, 2ul));
    ASSERT_TRUE(instances[2].is_regular_array(a, b, na, nb));
    EXPECT_EQ(instances[2].front().disp(), db::Vector(7, 5000));
    EXPECT_EQ(std::make_tuple(na, nb), std::make_tuple(1ul, 1ul));

    // The sidecar and the reader's state.
    const LayoutBusinessSidecarV2& sidecar = *prepared->sidecar;
    EXPECT_EQ(reader->nativeSidecar, prepared->sidecar);
    EXPECT_EQ(reader->provisionalSidecar(), nullptr);
    EXPECT_EQ(reader->boundSidecar, nullptr);
    const fs::path absolute = fs::absolute(lastPath).lexically_normal();
    EXPECT_EQ(sidecar.sourcePath, absolute.string());
    EXPECT_EQ(sidecar.sourceFileName, absolute.filename().string());
    EXPECT_EQ(sidecar.sourceFileSize, fs::file_size(lastPath));
    EXPECT_EQ(sidecar.userUnitMetres, 1e-6);
    EXPECT_DOUBLE_EQ(sidecar.databaseUnitMetres, 1e-9);
    EXPECT_EQ(sidecar.sourceIdentity, "gds-reader:coordinator-reader-7");
    EXPECT_EQ(std::make_tuple(sidecar.taskId, sidecar.readerIdentity, sidecar.selectedRootName, sidecar.activeRootName),
              std::make_tuple("task-7", "coordinator-reader-7", "TOP", "TOP"));
    EXPECT_EQ(sidecar.generation, 3u);
    EXPECT_EQ(sidecar.publishState, SidecarPublishState{});
    EXPECT_EQ(sidecar.cellIdentities,
              (std::vector<SidecarCellIdentity>{{1, "B", false}, {2, "TOP", true}}));
    ASSERT_EQ(sidecar.localShapes.size(), 3u);
    const SidecarLocalShape& inB = sidecar.localShapes[0];
    EXPECT_EQ(inB.localShapeId, 1u);
    EXPECT_EQ(inB.sourceKey, (GdsShapeSourceKey{"B", 0, 0, std::nullopt, 0, 1, 0}));
    EXPECT_EQ(inB.occurrences, (std::vector<SidecarSourceOccurrence>{{"TOP", "TOP/B[0]", 0},
                                                                     {"TOP", "TOP/B[1:0]", 1},
                                                                     {"TOP", "TOP/B[1:1]", 2},
                                                                     {"TOP", "TOP/B[1:2]", 3}}));
    EXPECT_EQ(std::make_tuple(inB.dose, inB.extra(), inB.orgID(), inB.groupID(), inB.bindings.empty()),
              std::make_tuple(1.0, "", -1, -1, true));
    EXPECT_EQ(sidecar.localShapes[2].sourceKey, (GdsShapeSourceKey{"TOP", 0, 1, std::nullopt, 0, 2, 5}));
    EXPECT_EQ(sidecar.localShapes[2].occurrences, (std::vector<SidecarSourceOccurrence>{{"TOP", "TOP", 0}}));
    ASSERT_NE(reader->sidecarIdentityIndex, nullptr);
    EXPECT_TRUE(reader->sidecarIdentityIndex->builtFrom(reader->nativeSidecar.get()));
    EXPECT_EQ(reader->sidecarIdentityIndex->idOf(sidecar.localShapes[2].sourceKey, reader->nativeSidecar.get()), 3u);
}

TEST_F(NativeLayoutBuild, PolygonsOutsideTheRootConsumeIdsButHaveNoSidecarRecord) {
    // A (two polygons, not under the root) then R (the root, one polygon).
    std::unique_ptr<GDSReader> reader = read(GdsTestWriter()
                                                 .beginStructure("A").boundary(1, 0, kSquare).boundary(1, 0, kSquare).endStructure()
                                                 .beginStructure("R").boundary(1, 0, kSquare).endStructure()
                                                 .finish());
    const NativeLayoutResult result = prepare(*reader, "R");
    ASSERT_EQ(result.code, 0) << result.message;
    EXPECT_EQ(result.shapeCount, 3u);
    EXPECT_EQ(result.localShapeCount, 1u);
    const std::unique_ptr<PreparedLayoutGeometry> prepared = reader->takePreparedNativeLayout();
    std::vector<std::uint64_t> ids;
    for (db::ShapeIterator s = prepared->layout->cell(1).shapes(0).begin(db::ShapeIterator::All); !s.at_end(); ++s) {
        ids.push_back(db::properties(s->prop_id()).value(kLocalShapeIdProperty).to_ulonglong());
    }
    EXPECT_EQ(ids, std::vector<std::uint64_t>{3});
    ASSERT_EQ(prepared->sidecar->localShapes.size(), 1u);
    EXPECT_EQ(prepared->sidecar->localShapes[0].localShapeId, 3u);
    EXPECT_EQ(prepared->sidecar->cellIdentities, (std::vector<SidecarCellIdentity>{{2, "R", true}}));
}

TEST_F(NativeLayoutBuild, ASecondBuildWaitsUntilTheFirstIsTaken) {
    std::unique_ptr<GDSReader> reader = read(richStream());
    ASSERT_EQ(prepare(*reader, "TOP").code, 0);
    const auto first = reader->nativeSidecar;
    const NativeLayoutResult second = prepare(*reader, "TOP");
    EXPECT_EQ(second.code, 14);
    EXPECT_EQ(second.message, "a prepared native layout already exists");
    EXPECT_EQ(reader->nativeSidecar, first);
    ASSERT_NE(reader->takePreparedNativeLayout(), nullptr);
    ASSERT_EQ(prepare(*reader, "TOP").code, 0) << "the audit's cleanup is stable";
    EXPECT_NE(reader->nativeSidecar, first);
    EXPECT_EQ(*reader->nativeSidecar, *first);
}

TEST_F(NativeLayoutBuild, DbuIsTheFilesDatabaseUnitInMicrometres) {
    struct Case {
        double userUnits, metres, dbu;
    };
    for (const Case& c : {Case{1e-3, 1e-9, 0.001}, Case{5e-4, 5e-10, 0.0005}, Case{1e-6, 1e-12, 1e-6}, Case{5e-3, 5e-9, 0.005}}) {
        std::unique_ptr<GDSReader> reader =
            read(GdsTestWriter("LIB", c.userUnits, c.metres).beginStructure("TOP").boundary(1, 0, kSquare).endStructure().finish());
        ASSERT_EQ(prepare(*reader, "TOP").code, 0) << c.metres;
        const std::unique_ptr<PreparedLayoutGeometry> prepared = reader->takePreparedNativeLayout();
        EXPECT_DOUBLE_EQ(prepared->layout->dbu(), c.dbu) << c.metres;
        db::Polygon polygon;
        ASSERT_TRUE(prepared->layout->cell(0).shapes(0).begin(db::ShapeIterator::All)->polygon(polygon));
        EXPECT_EQ(polygon.box(), db::Box(0, 0, 1000, 1000)) << "the file's own integers, whatever the unit";
    }
    struct Units {
        double user, database;
        int status;
    };
    for (const Units& u : {Units{1e-6, 1e-9, 0}, Units{0, 1e-9, 1}, Units{1e-6, -1e-9, 1}, Units{1e-6, std::nan(""), 1},
                           Units{1e-6, 1e303, 1}}) {
        EXPECT_EQ(nativeDbuFromUnits(u.user, u.database).status, u.status) << u.user << " " << u.database;
    }
}

TEST_F(NativeLayoutBuild, EveryCancellationPointEndsTheBuildWithItsMessage) {
    const std::set<std::string> expected = {
        "GDS native layout preparation cancelled",
        "GDS native layout preparation cancelled during polygon audit",
        "GDS native layout preparation cancelled during reference audit",
        "GDS native layout preparation cancelled during hierarchy audit",
        "GDS native layout preparation cancelled during selected-root closure build",
        "GDS native layout preparation cancelled during source-instance expansion",
        "GDS native layout preparation cancelled during polygon build",
        "GDS native layout preparation cancelled during reference build",
        "GDS native layout preparation cancelled during AREF build",
        "GDS native layout preparation cancelled before layout update",
        "GDS native layout preparation cancelled before sidecar publication",
        "GDS native AREF preparation cancelled",
        "source identity index build cancelled",
    };
    Cancel counting;
    std::unique_ptr<GDSReader> reader = read(richStream(), &counting);
    const std::size_t readPolls = counting.polls;
    ASSERT_EQ(prepare(*reader, "TOP").code, 0);
    reader->takePreparedNativeLayout();
    const std::size_t buildPolls = counting.polls - readPolls;

    // The last question is the final progress report, after the result is settled.
    std::set<std::string> seen;
    for (std::size_t at = 1; at < buildPolls; ++at) {
        Cancel cancel;
        cancel.atPoll = at;
        reader->setProgressCallback(&cancel);
        marks.clear();
        const NativeLayoutResult result = prepare(*reader, "TOP");
        // The callback dies with this iteration; the reader's destructor still asks it.
        reader->setProgressCallback(nullptr);
        ASSERT_EQ(result.code, 15) << "poll " << at << ": " << result.message;
        EXPECT_EQ(expected.count(result.message), 1u) << result.message;
        seen.insert(result.message);
        EXPECT_EQ(reader->takePreparedNativeLayout(), nullptr);
        EXPECT_EQ(std::count(marks.begin(), marks.end(), "hierarchy-audit-begin"),
                  std::count(marks.begin(), marks.end(), "hierarchy-audit-end"))
            << result.message;
    }
    EXPECT_EQ(seen, expected);
}

TEST_F(NativeLayoutBuild, CancellationDuringTheHierarchyAuditStillMarksItsEnd) {
    Cancel cancel;
    cancel.atPercent = 55;
    std::unique_ptr<GDSReader> reader = read(GdsTestWriter().beginStructure("TOP").boundary(1, 0, kSquare).endStructure().finish(), &cancel);
    marks.clear();
    const NativeLayoutResult result = prepare(*reader, "TOP");
    EXPECT_EQ(result.code, 15);
    EXPECT_EQ(result.message, "GDS native layout preparation cancelled during hierarchy audit");
    EXPECT_EQ(marks, (std::vector<std::string>{"hierarchy-audit-begin", "hierarchy-audit-end"}));
}


// TOP places CHILD, a 1000 x 1000 square, on a columns x rows AREF of pitch
// 2000 (plus `skew` units on the array's whole width: a fractional step);
// 32767 x 32767 is the 266-byte file whose expansion once ran the machine out
// of memory.
std::string arrayStream(int columns, int rows, int skew = 0, int childSquares = 1) {
    GdsTestWriter writer;
    writer.beginStructure("CHILD");
    for (int i = 0; i < childSquares; ++i) writer.boundary(1, 0, kSquare);
    writer.endStructure();
    writer.beginStructure("TOP")
        .aref("CHILD", columns, rows, {0, 0}, {columns * 2000 + skew, 0}, {0, rows * 2000})
        .endStructure();
    return writer.finish();
}

// The preview of root refused as the native build refused it.
void expectPreviewRefused(const GDSReader& reader, const std::string& root, const NativeLayoutResult& native) {
    try {
        const DisplayDocument document = reader.buildPreviewDocument(root, ShapeSyncState::PreviewOnly);
        ADD_FAILURE() << "a preview of " << document.shapeCount() << " shapes";
    } catch (const GdsPreviewRefused& refused) {
        EXPECT_EQ(refused.code(), native.code);
        EXPECT_EQ(refused.what(), native.message);
    }
}

// An array of arrays: TOP places MID 1000 x 1000 times, MID places CHILD so.
std::string nestedArrayStream() {
    return GdsTestWriter()
        .beginStructure("CHILD").boundary(1, 0, kSquare).endStructure()
        .beginStructure("MID").aref("CHILD", 1000, 1000, {0, 0}, {2'000'000, 0}, {0, 2'000'000}).endStructure()
        .beginStructure("TOP").aref("MID", 1000, 1000, {0, 0}, {2'000'000'000, 0}, {0, 2'000'000'000}).endStructure()
        .finish();
}

TEST_F(NativeLayoutBuild, LayoutsBeyondTheOccurrenceBudgetAreRefusedBeforeAnyExpansion) {
    ASSERT_EQ(arrayStream(32767, 32767).size(), 266u);
    struct Case {
        const char* name;
        std::string stream;
        std::uint64_t occurrences;
    };
    const std::uint64_t aref = 32767ull * 32767ull;
    const std::vector<Case> cases = {
        {"one 32767 x 32767 AREF", arrayStream(32767, 32767), 1 + aref},
        {"the same with a fractional step", arrayStream(32767, 32767, 1), 1 + aref},
        {"nested AREFs", nestedArrayStream(), 1 + 1'000'000 + 1'000'000'000'000ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Cancel progress;
        const NativeLayoutResult result = readAndPrepare(c.stream, progress);
        EXPECT_EQ(result.code, 10);
        EXPECT_EQ(result.message, "GDS layout expands to " + std::to_string(c.occurrences) +
                                      " occurrences; the limit is " + std::to_string(occurrenceBudget()));
        EXPECT_TRUE(marks.empty()) << "refused before the hierarchy audit and the occurrence stage";
        ASSERT_FALSE(progress.percents.empty());
        EXPECT_LE(progress.percents.back(), 45.0);
        // The preview of the same root is refused with the same code and
        // message, before it expands a single copy.
        expectPreviewRefused(*read(c.stream), "TOP", result);
    }
}

TEST_F(NativeLayoutBuild, AMillionOccurrencesBuildCompleteWhileProgressMoves) {
    Cancel progress;
    std::unique_ptr<GDSReader> reader = read(arrayStream(1000, 1000), &progress);
    const NativeLayoutResult result = prepare(*reader, "TOP");
    ASSERT_EQ(result.code, 0) << result.message;
    const std::unique_ptr<PreparedLayoutGeometry> prepared = reader->takePreparedNativeLayout();
    const LayoutBusinessSidecarV2& sidecar = *prepared->sidecar;
    ASSERT_EQ(sidecar.localShapes.size(), 1u);
    const SidecarOccurrenceList& occurrences = sidecar.localShapes[0].occurrences;
    ASSERT_EQ(occurrences.size(), 1'000'000u);
    std::set<std::string> paths;
    for (std::size_t i = 0; i < occurrences.size(); ++i) {
        ASSERT_EQ(occurrences[i].occurrenceOrdinal, i);
        paths.insert(occurrences[i].instancePath);
    }
    EXPECT_EQ(paths.size(), occurrences.size()) << "every element once";
    EXPECT_EQ(occurrences.front().instancePath, "TOP/CHILD[0:0]");
    EXPECT_EQ(occurrences.back().instancePath, "TOP/CHILD[0:999999]");
    const auto during = std::count_if(progress.percents.begin(), progress.percents.end(),
                                      [](double p) { return p > 55.0 && p < 65.0; });
    EXPECT_GE(during, 10) << "progress moves through the expansion";
}

// The switch is read once per process: these run in a child of their own.
TV_CHILD_TEST(OccurrenceBudgetFromTheSwitch) {
    ASSERT_EQ(occurrenceBudget(), 100'000u);
    tvtest::TempDir dir;
    struct Case {
        const char* name;
        std::string stream;
        int code;
        std::string message;  // a prefix
    };
    // The fractional step (2000.5 units) splits OTHER's array into about one
    // fragment per two elements in each direction.
    const std::string fragments = GdsTestWriter()
                                      .beginStructure("CHILD").boundary(1, 0, kSquare).endStructure()
                                      .beginStructure("TOP").sref("CHILD", {0, 0}).endStructure()
                                      .beginStructure("OTHER")
                                      .aref("CHILD", 1000, 1000, {0, 0}, {2'000'500, 0}, {0, 2'000'500})
                                      .endStructure()
                                      .finish();
    const std::vector<Case> cases = {
        {"400 x 400", arrayStream(400, 400), 10, "GDS layout expands to 160001 occurrences; the limit is 100000"},
        {"300 x 300", arrayStream(300, 300), 0, ""},
        {"300 x 300 of two squares", arrayStream(300, 300, 0, 2), 10,
         "GDS layout expands to 180000 shape occurrences; the limit is 100000"},
        {"fragments of an array outside the root", fragments, 10, "GDS AREF splits into "},
    };
    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / ("b" + std::to_string(serial++) + ".gds");
        tvtest::writeGdsFile(path, c.stream);
        std::unique_ptr<GDSReader> reader = GDSReader::create(path.wstring().c_str(), nullptr, {});
        const NativeLayoutResult result = reader->prepareNativeLayout("task-7", "coordinator-reader-7", 3, "TOP");
        EXPECT_EQ(result.code, c.code) << result.message;
        EXPECT_EQ(result.message.rfind(c.message, 0), 0u) << result.message;
        if (c.code == 0) {
            EXPECT_EQ(reader->takePreparedNativeLayout()->sidecar->localShapes.at(0).occurrences.size(), 90'000u);
        }
        // The preview keeps the same budget: refused where the native build
        // counted too many (shape) occurrences, built otherwise.
        if (result.message.rfind("GDS layout expands to ", 0) == 0) {
            expectPreviewRefused(*reader, "TOP", result);
        } else {
            EXPECT_GT(reader->buildPreviewDocument("TOP", ShapeSyncState::PreviewOnly).shapeCount(), 0u);
        }
    }
}

TEST(NativeLayoutBudget, TheSwitchSetsTheBudget) {
    tvtest::TempDir dir;
    tvtest::expectChildPassed(tvtest::runChild(
        "OccurrenceBudgetFromTheSwitch",
        {{"TARVELO_GDS_OCCURRENCE_BUDGET", "100000"}, {"TARVELO_IMPORT_LOG_FILE", (dir / "import.log").string()}}));
}

std::string importLog(const tvtest::TempDir& dir) { return tvtest::readFile(dir / "import.log"); }

TEST_F(NativeLayoutBuild, ReadWarningsAreRefusedBeforeTheAuditWithTheirReason) {
    GdsTestWriter node;
    node.beginStructure("TOP").boundary(1, 0, kSquare);
    node.record(0x15, 0).record(0x0D, 2, GdsTestWriter::int16s({1})).record(0x2A, 2, GdsTestWriter::int16s({0}));
    node.record(0x10, 3, GdsTestWriter::int32s({0, 0})).record(0x11, 0);
    const std::string trailing =
        GdsTestWriter().beginStructure("TOP").boundary(1, 0, kSquare).endStructure().finish() + std::string("\x01\x02", 2);
    struct Case {
        const char* name;
        std::string stream;
        int code;
        std::string message;  // a prefix
        std::string logged;   // in the WARN line of the import log
    };
    const std::vector<Case> cases = {
        {"a NODE element", node.endStructure().finish(), 5,
         "GDS source holds records the native layout does not carry (read warning 3: ", "level=WARN code=3 message=\""},
        {"bytes after ENDLIB", trailing, 2, "GDS source was not read to its end (read warning 4: data after ENDLIB",
         "level=WARN code=4 message=\"data after ENDLIB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Cancel progress;
        const NativeLayoutResult result = readAndPrepare(c.stream, progress);
        EXPECT_EQ(result.code, c.code);
        EXPECT_EQ(result.message.rfind(c.message, 0), 0u) << result.message;
        EXPECT_TRUE(marks.empty()) << "no audit ran";
        EXPECT_TRUE(progress.percents.empty()) << "no audit ran";
        EXPECT_NE(importLog(dir_).find(c.logged), std::string::npos) << importLog(dir_);
    }
}

TEST_F(NativeLayoutBuild, ATruncatedOrEmptyFileHasNoCellsAndTheImportLogSaysWhy) {
    const std::string whole = richStream();
    struct Case {
        const char* name;
        std::string stream;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"cut inside a record", whole.substr(0, whole.size() - 30), "level=WARN code=12 message=\"GDSII stream truncated in record"},
        {"empty", "", "level=WARN code=12 message=\"GDSII stream is empty\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir_ / "import.log");
        std::unique_ptr<GDSReader> reader = read(c.stream);
        EXPECT_TRUE(reader->lastError.empty()) << reader->lastError;
        EXPECT_FALSE(reader->failed);
        const NativeLayoutResult result = prepare(*reader, "TOP");
        EXPECT_EQ(result.code, 1);
        EXPECT_EQ(result.message, "GDS source contains no cells");
        const std::string log = importLog(dir_);
        const std::size_t at = log.find(c.logged);
        ASSERT_NE(at, std::string::npos) << log;
        EXPECT_NE(log.rfind("[TvImport] stage=import.gds.read ", at), std::string::npos) << log;
        EXPECT_EQ(log.find("level=WARN", at + 1), std::string::npos) << "one line: " << log;
    }
}

}  // namespace
