// The write side of the flattening: one writer per (table base, layer,
// datatype) on the current database, each polygon occurrence one row, and
// the source record and display binding of every row written.

#include <sqlite3.h>

#include <utility>

#include "GDS/GDSReader.h"
#include "GDS/GdsLibraryHelpers.h"
#include "GDS/GdsWriteRecords.h"
#include "GDS/LayoutBusinessSidecar.h"
#include "GDS/LayoutBusinessSidecarIndex.h"
#include "db/TarveloShapes.h"
#include "db/TvDBMemory.h"
#include "platform/os/Process.h"
#include "utils/BaselineProfiler.h"
#include "utils/Logger.h"
#include "utils/PolygonPaths.h"

namespace {

constexpr std::int64_t kRecordIntervalNs = 2'000'000'000;
constexpr std::uint64_t kRecordEveryItems = 1000;

std::int64_t nowNs() { return tv::os::monotonicNanoseconds(); }
std::int64_t msSince(std::int64_t startNs) { return (nowNs() - startNs) / 1'000'000; }

std::string layerTableName(const std::string& tableBase, std::int32_t layer) {
    return tableBase + "_Layer_" + std::to_string(static_cast<std::uint32_t>(layer));
}

// The set-up of a file's first table as one transaction on the file's shared
// connection, held for the while; rolled back when it is left uncommitted.
class FirstTableSetUp {
public:
    FirstTableSetUp() = default;
    FirstTableSetUp(const FirstTableSetUp&) = delete;
    FirstTableSetUp& operator=(const FirstTableSetUp&) = delete;
    ~FirstTableSetUp() {
        if (open_) sqlite3_exec(connection(), "ROLLBACK;", nullptr, nullptr, nullptr);
        if (held_ != nullptr) TvDBMemory::release(TvDBMemory::registry(), path_);
    }

    void begin(const std::string& path) {
        path_ = path;
        held_ = TvDBMemory::acquire(TvDBMemory::registry(), path, true);
        open_ = sqlite3_exec(connection(), "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    // True when nothing was begun or the commit succeeded.
    bool commit() {
        if (!open_) return true;
        open_ = false;
        if (sqlite3_exec(connection(), "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK) return true;
        sqlite3_exec(connection(), "ROLLBACK;", nullptr, nullptr, nullptr);
        return false;
    }

private:
    sqlite3* connection() const { return held_->db.handle; }

    std::string path_;
    TvDBMemory* held_ = nullptr;
    bool open_ = false;
};

}  // namespace

void addTransactionFields(BaselineRecord& record, const TvDBLibStatistics& metrics) {
    record.fields.emplace_back("in_transaction", metrics.transactionOpen ? "true" : "false");
    record.fields.emplace_back("wrote_in_transaction", metrics.wroteInTransaction ? "true" : "false");
    record.addField("transaction_begin_count", metrics.beginCount);
    record.addField("commit_count", metrics.commitCount);
    record.addField("rollback_count", metrics.rollbackCount);
}

TarveloShapes* GDSReader::layerTableWriter(const std::string& tableBase, std::int32_t layer, std::int32_t datatype) {
    std::lock_guard<std::mutex> lock(layerWritersMutex);
    const std::int64_t start = nowNs();
    GdsLayerKey key{tableBase, layer, datatype};
    if (const auto found = layerWriters.find(key); found != layerWriters.end()) {
        layerWriterMs += msSince(start);
        return found->second.get();
    }
    // Every row asks for its writer: the names are built only for a new one.
    const std::string databaseName = currentDatabaseName;
    const std::string tableName = layerTableName(tableBase, layer);

    const bool profiling = BaselineProfiler::enabled();
    const auto tableRecord = [&] {
        BaselineRecord record;
        record.scope = databaseName;
        record.item = tableName;
        record.count = 1;
        return record;
    };
    if (profiling) {
        BaselineRecord record = tableRecord();
        record.fields.emplace_back("table_name", quoteLogValue(tableName));
        record.addField("layer", layer);
        record.addField("datatype", datatype);
        record.addField("layer_count", static_cast<std::uint64_t>(layerWriters.size() + 1));
        record.addField("shape_seen_count", static_cast<std::uint64_t>(shapeSeenCount.load()));
        BaselineProfiler::record("import.gds.collect.layer_table.start", msSince(start), record);
    }
    const std::int64_t createStart = nowNs();
    // Staged databases live outside the "db" folder under a name holding
    // "/": the group's staging path then names the file.
    std::string path;
    for (const GdsPublishGroup& group : publishGroups) {
        if (!group.stagedPath.empty() && group.stagedDatabaseName == databaseName) path = group.stagedPath.string();
    }
    // A staged database lives in the task's private folder, where nothing
    // else opens it before the publication: it is written in place, not
    // through an in-memory copy of the whole file saved over it at the end.
    TvDBLibOptions options;
    options.databasePath = path;
    options.blobGeometry = deferSpatialIndex;
    options.directFile = !path.empty();
    // The first table of a file written in place is made inside a
    // transaction: SpatiaLite sets a table up in many statements, and each
    // would otherwise commit, and sync the file, on its own. The
    // tables after it are made inside the run's one transaction.
    FirstTableSetUp setUp;
    if (options.directFile && transactionDatabases.count(databaseName) == 0) setUp.begin(path);
    auto writer = std::make_unique<TarveloShapes>(databaseName, tableName, options);
    if (!setUp.commit()) {
        failed.exchange(true);
        TV_LOG(LogLevel::ERROR, "GDS import transaction failed");
    }
    if (transactionDatabases.count(databaseName) == 0) {
        // The file is brought up to the copy before the one transaction of
        // this run opens, so a rollback leaves a complete file behind.
        if (writer->save() != 0) {
            failed.exchange(true);
            TV_LOG(LogLevel::ERROR, "GDS import save failed");
        } else if (writer->beginTransaction() != 0) {
            failed.exchange(true);
            TV_LOG(LogLevel::ERROR, "GDS import transaction failed");
        } else {
            transactionDatabases.insert(databaseName);
        }
    }
    // Inside the one transaction the table is filled in bulk; finalization
    // completes what its row triggers would have done before the commit.
    if (transactionDatabases.count(databaseName) != 0 && writer->beginBulkLoad() != 0) {
        failed.exchange(true);
        TV_LOG(LogLevel::ERROR, "GDS import transaction failed");
    }
    TarveloShapes* result = writer.get();
    layerWriters.emplace(std::move(key), std::move(writer));
    layerWriterMs += msSince(start);
    if (profiling) {
        BaselineRecord record = tableRecord();
        record.addField("layer", layer);
        record.addField("datatype", datatype);
        record.addField("layer_count", static_cast<std::uint64_t>(layerWriters.size()));
        record.addField("shape_seen_count", static_cast<std::uint64_t>(shapeSeenCount.load()));
        BaselineProfiler::record("import.gds.collect.layer_table", msSince(createStart), record);
    }
    return result;
}

std::optional<std::int64_t> GDSReader::lookupSidecarShapeId(const GdsShapeSourceKey& key) const {
    const std::shared_ptr<const SidecarIdentityIndex> index = sidecarIdentityIndex;
    const std::shared_ptr<const LayoutBusinessSidecarV2> sidecar = nativeSidecar;
    if (index == nullptr || sidecar == nullptr) return std::nullopt;
    const std::uint64_t id = index->idOf(key, sidecar.get());
    if (id == 0) return std::nullopt;
    return static_cast<std::int64_t>(id);
}

SharedText GDSReader::internText(const std::string& text) {
    const auto found = internedTexts.find(text);
    if (found != internedTexts.end()) return found->second;
    return internedTexts.emplace(text, SharedText(text)).first->second;
}

bool GDSReader::savePolygon(TarveloShapes* writer, const tv::gdsii::Polygon& polygon, const GdsLayerKey& layerKey,
                            const SharedText& topCellName, const SharedText& sourceCellName,
                            const SharedText& instancePath, std::uint64_t sourceShapeOrdinal, std::uint64_t displayId,
                            GdsPolygonWriteStats& stats) {
    if (isCancelled() || failed.load()) return false;
    const GdsDose dose = readGdsDoseProperty(library, polygon);
    if (!dose.valid) {
        failed.exchange(true);
        TV_LOG(LogLevel::ERROR, "GDS polygon dose property 15 is invalid");
        return false;
    }
    // The native build's sidecar ties each row to its local shape; it stays
    // with the reader when the coordinator takes the layout itself.
    std::int64_t sidecarShapeId = 0;
    if (nativeSidecar != nullptr) {
        GdsShapeSourceKey key;
        key.sourceCellName = sourceCellName.str();
        key.sourceShapeOrdinal = sourceShapeOrdinal;
        key.layer = layerKey.layer;
        key.datatype = layerKey.datatype;
        const std::optional<std::int64_t> found = lookupSidecarShapeId(key);
        if (!found) {
            failed.exchange(true);
            TV_LOG(LogLevel::ERROR, "GDS prepared source identity is missing");
            return false;
        }
        sidecarShapeId = *found;
    }

    const std::int64_t start = nowNs();
    std::int64_t rowId = -1;
    bool converted = false;
    switch (classifyGdsPolygon(polygon, kGdsPolygonTolerance)) {
    case kGdsPolygonPoint: {
        stats.polygonType = "point";
        ShapePoint point;
        converted = toPmPoint(polygon, point);
        stats.geometryConstructMs = msSince(start);
        if (!converted) break;
        const std::int64_t insertStart = nowNs();
        rowId = writer->addPoint(point, dose.dose, "");
        stats.dbInsertMs = msSince(insertStart);
        break;
    }
    case kGdsPolygonLine: {
        stats.polygonType = "line";
        std::vector<ShapePoint> points;
        converted = toPmPoints(polygon, points);
        stats.geometryConstructMs = msSince(start);
        if (!converted) break;
        const std::int64_t insertStart = nowNs();
        rowId = writer->addPolygonLine(points, dose.dose, "");
        stats.dbInsertMs = msSince(insertStart);
        break;
    }
    default: {
        stats.polygonType = "area";
        std::vector<ShapePoint> points;
        converted = toPmPoints(polygon, points);
        if (converted) closePath(points);
        stats.geometryConstructMs = msSince(start);
        if (!converted) break;
        const std::int64_t insertStart = nowNs();
        rowId = writer->addPolygon(points, dose.dose, "");
        stats.dbInsertMs = msSince(insertStart);
        break;
    }
    }
    if (!converted) {
        // A coordinate beyond the picometre range would wrap; the import
        // never writes a shape it cannot hold exactly.
        failed.exchange(true);
        TV_LOG(LogLevel::ERROR, "GDS polygon coordinate is outside the picometre range");
        return false;
    }
    if (rowId < 0) {
        failed.exchange(true);
        TV_LOG(LogLevel::ERROR, "GDS import write failed");
        return false;
    }

    const std::uint64_t bindingId = instancePath.find(':') != std::string::npos ? 0 : displayId;
    if (bindingId != 0) {
        std::lock_guard<std::mutex> lock(bindingsMutex);
        displayRowBindings.push_back({bindingId, rowId});
    }
    {
        std::lock_guard<std::mutex> lock(shapeSourceRowsMutex);
        shapeSourceRows.push_back({sidecarShapeId, internText(writer->tableName()), rowId, topCellName, sourceCellName,
                                   layerKey.layer, layerKey.datatype, instancePath, sourceShapeOrdinal, bindingId});
    }
    recordWriteProgress(writer, layerKey, stats);
    return true;
}

void GDSReader::recordShapeProgress(const std::string& shapeType, const std::string& polygonType,
                                    const std::string& item, std::int64_t transformMs,
                                    const GdsPolygonWriteStats& stats) {
    if (!BaselineProfiler::enabled()) return;
    BaselineRecord record;
    std::int64_t elapsed = 0;
    {
        std::lock_guard<std::mutex> lock(statisticsMutex);
        GdsShapeProgressAggregate& a = shapeProgressStats[shapeType + ":" + polygonType];
        ++a.count;
        a.transformMs += transformMs;
        a.geometryMs += stats.geometryConstructMs;
        a.insertMs += stats.dbInsertMs;
        const std::int64_t now = nowNs();
        if (a.countAtLastRecord != 0 && a.count - a.countAtLastRecord < kRecordEveryItems &&
            now - a.lastRecordNs < kRecordIntervalNs) {
            return;
        }
        a.countAtLastRecord = a.count;
        a.lastRecordNs = now;
        elapsed = a.transformMs + a.geometryMs + a.insertMs;
        record.scope = "gds";
        record.item = item;
        record.count = a.count;
        record.fields.emplace_back("shape_type", shapeType);
        record.fields.emplace_back("polygon_type", polygonType);
        record.addField("transform_elapsed_ms", a.transformMs);
        record.addField("geometry_construct_elapsed_ms", a.geometryMs);
        record.addField("shape_add_elapsed_ms", a.insertMs);
    }
    BaselineProfiler::record("import.gds.shape.progress", elapsed, record);
}

void GDSReader::recordWriteProgress(TarveloShapes* writer, const GdsLayerKey& layerKey,
                                    const GdsPolygonWriteStats& stats) {
    if (!BaselineProfiler::enabled() || writer == nullptr) return;
    const TvDBLibStatistics metrics = writer->statistics();
    BaselineRecord record;
    {
        std::lock_guard<std::mutex> lock(statisticsMutex);
        GdsWriteProgressAggregate& a = writeProgressStats[layerKey];
        a.geometryMs += stats.geometryConstructMs;
        a.insertMs += stats.dbInsertMs;
        const std::int64_t now = nowNs();
        if (a.insertCountAtLastRecord != 0 && metrics.insertCount - a.insertCountAtLastRecord < kRecordEveryItems &&
            now - a.lastRecordNs < kRecordIntervalNs) {
            return;
        }
        a.insertCountAtLastRecord = metrics.insertCount;
        a.lastRecordNs = now;
        record.scope = metrics.databaseName;
        record.item = metrics.tableName;
        record.count = metrics.insertCount;
        record.fields.emplace_back("table_name", quoteLogValue(metrics.tableName));
        record.addField("layer", layerKey.layer);
        record.addField("datatype", layerKey.datatype);
        record.fields.emplace_back("polygon_type", stats.polygonType);
        record.addField("geometry_construct_elapsed_ms", a.geometryMs);
        record.addField("shape_add_elapsed_ms", a.insertMs);
        record.addField("db_insert_elapsed_ms", metrics.insertElapsedMs);
        addTransactionFields(record, metrics);
    }
    BaselineProfiler::record("import.gds.write.progress", static_cast<std::int64_t>(metrics.insertElapsedMs), record);
}
