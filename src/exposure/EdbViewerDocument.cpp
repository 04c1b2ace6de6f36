/*
 * Opens an exported exposure database read-only and turns it into a checked document plus shapes
 * for the canvas. readEdbViewerFile sets up the connection, the cancellation handler and a read
 * transaction; loadEdbViewerDocument then reads manifest, layer, main field, line width, sub
 * fields and graphics in that order, since later stages check their rows against values from
 * earlier ones. Failures travel as std::runtime_error with the user's message, while a
 * cancellation sets state.stopped and returns quietly. Stored counts are compared with the rows
 * found, so a table with missing rows is refused.
 */
#include "exposure/EdbViewerDocument.h"

#include <QFileInfo>

#include <algorithm>
#include <limits>
#include <set>
#include <stdexcept>
#include <utility>

#include "exposure/ExposureDatabaseFormat.h"
#include "utils/DefaultCellName.h"
#include "utils/SqliteStatement.h"

namespace {

// SQLite calls the progress handler roughly once per this many virtual machine instructions, so a
// long scan inside a single sqlite3_step can still be cancelled.
constexpr int kProgressHandlerSteps = 10000;
// Display coordinates are kept around this magnitude by recentring and by a coarser grid; it lies
// below the signed 32-bit maximum of 2147483647.
constexpr std::int64_t kDisplayLimit = 1000000000;

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// Virtual tables are refused at prepare time: a module named in someone
// else's file must not run here.
SqliteStatement prepare(sqlite3* connection, const char* sql) {
    SqliteStatement statement(connection, sql, SQLITE_PREPARE_NO_VTAB);
    // A missing table or column makes the prepare fail, so the column lists in the SELECT
    // statements double as the schema check.
    if (!statement.ok()) fail(kEdbMissingSchemaMessage);
    return statement;
}

// True for a row, false when done. A step interrupted by a cancellation
// throws the read message as well; the caller sees state.stopped first.
bool step(sqlite3_stmt* statement) {
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(kEdbReadFailedMessage);
}

// The type is tested first because sqlite3_column_int64 would quietly turn NULL into 0 and text
// into whatever number it starts with.
std::int64_t integer(sqlite3_stmt* row, int column) {
    if (sqlite3_column_type(row, column) != SQLITE_INTEGER) fail(kEdbMissingIntegerMessage);
    return sqlite3_column_int64(row, column);
}

std::string text(sqlite3_stmt* row, int column) {
    if (sqlite3_column_type(row, column) != SQLITE_TEXT) fail("EDB 中存在缺失或无效的文本字段。");
    // The bytes belong to SQLite and last only until the next step, hence the copy. The length is
    // asked after the text call, so it counts the UTF-8 form, and embedded zero bytes survive.
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
    return std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(row, column)));
}

// Signed overflow is undefined in C++, so the sum is formed by a builtin that reports it;
// INT64_MAX + 1 fails instead of wrapping.
std::int64_t add(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) fail(kEdbInt64RangeMessage);
    return sum;
}

// One comparison catches both ends of the range: a negative value converts to a huge unsigned one,
// -1 becoming 18446744073709551615, and so exceeds the limit too.
bool aboveUnsigned(std::int64_t value, std::uint64_t limit) { return static_cast<std::uint64_t>(value) > limit; }

// Once readLayer returns, the four sizes are at least 1, which readSubfields relies on when it
// divides by the sub field size.
struct Layer {
    std::int64_t layerId = 0;
    std::int64_t subNum = 0;
    std::int64_t graphicNum = 0;
    std::int64_t mainSizeX = 0;
    std::int64_t mainSizeY = 0;
    std::int64_t subSizeX = 0;
    std::int64_t subSizeY = 0;
};

struct MainField {
    std::int64_t id = 0;
    std::int64_t rowIndex = 0;
    std::int64_t colIndex = 0;
    std::int64_t startX = 0;
    std::int64_t startY = 0;
    std::int64_t sizeX = 0;
    std::int64_t sizeY = 0;
};

struct Subfield {
    std::int64_t rowIndex = 0;
    std::int64_t colIndex = 0;
    EdbSubfieldFrame frame;
    // Starts as the row's graphicNum and is counted down by addGraphic; it must end at exactly
    // zero.
    std::int64_t expected = 0;
};

void readManifest(sqlite3* connection) {
    constexpr const char* kManifestMessage = "仅支持本软件导出的 EDB v2（PM／PM2）。";
    SqliteStatement statement = prepare(connection, "SELECT version,dataUnit,areaUnit FROM tv_edb_manifest");
    if (!step(statement.get())) fail(kManifestMessage);
    sqlite3_stmt* row = statement.get();
    // The types are tested before text() is called, so a wrong type gives the manifest message and
    // not the one about text fields.
    const bool valid = sqlite3_column_type(row, 0) == SQLITE_INTEGER &&
                       sqlite3_column_int64(row, 0) == kEdbManifestVersion &&
                       sqlite3_column_type(row, 1) == SQLITE_TEXT && sqlite3_column_type(row, 2) == SQLITE_TEXT &&
                       text(row, 1) == "PM" && text(row, 2) == "PM2";
    // A second row is refused as well: the manifest has to be a single record.
    if (!valid || step(row)) fail(kManifestMessage);
}

Layer readLayer(sqlite3* connection, EdbViewerDocument& document) {
    constexpr const char* kCountsMessage = "EDB 图层数量、场尺寸或图形计数无效。";
    SqliteStatement statement =
        prepare(connection,
                "SELECT layerId,layerName,dataUnit,mainNum,subNum,graphicNum,mainSizeX,mainSizeY,subSizeX,subSizeY FROM "
                "t_exposure_layer");
    sqlite3_stmt* row = statement.get();
    if (!step(row)) fail("EDB 图层或主场信息无效。");
    Layer layer;
    layer.layerId = integer(row, 0);
    const std::string layerName = text(row, 1);
    const std::string dataUnit = text(row, 2);
    const std::int64_t mainNum = integer(row, 3);
    layer.subNum = integer(row, 4);
    layer.graphicNum = integer(row, 5);
    layer.mainSizeX = integer(row, 6);
    layer.mainSizeY = integer(row, 7);
    layer.subSizeX = integer(row, 8);
    layer.subSizeY = integer(row, 9);
    if (dataUnit != "PM" || mainNum != 1) fail("EDB 图层或主场信息无效。");
    // Keeps the id within 0 to 2147483647, so the narrowing casts here and in addGraphic lose
    // nothing.
    if (aboveUnsigned(layer.layerId, 2147483647u)) fail("EDB 图层编号超出显示范围。");
    document.layerId = static_cast<std::int32_t>(layer.layerId);
    document.layerName = layerName;
    // Stepping again proves there is only one layer row. It must follow the column reads above,
    // because it invalidates the current row. graphicNum cannot be below subNum, as readSubfields
    // demands at least one graphic per sub field.
    if (step(row) || layer.subNum < 1 || layer.graphicNum < layer.subNum || layer.mainSizeX < 1 ||
        layer.mainSizeY < 1 || layer.subSizeX < 1 || layer.subSizeY < 1) {
        fail(kCountsMessage);
    }
    return layer;
}

MainField readMainField(sqlite3* connection, const Layer& layer) {
    constexpr const char* kMismatchMessage = "EDB 主场尺寸、图层或图形计数不一致。";
    SqliteStatement statement =
        prepare(connection,
                "SELECT id,layerId,rowIndex,colIndex,startX,startY,sizeX,sizeY,graphicNum FROM t_exposure_mainfield");
    sqlite3_stmt* row = statement.get();
    if (!step(row)) fail(kMismatchMessage);
    MainField main;
    main.id = integer(row, 0);
    const std::int64_t layerId = integer(row, 1);
    main.rowIndex = integer(row, 2);
    main.colIndex = integer(row, 3);
    main.startX = integer(row, 4);
    main.startY = integer(row, 5);
    main.sizeX = integer(row, 6);
    main.sizeY = integer(row, 7);
    const std::int64_t graphicNum = integer(row, 8);
    if (layerId != layer.layerId || main.sizeX != layer.mainSizeX || main.sizeY != layer.mainSizeY ||
        graphicNum != layer.graphicNum) {
        fail(kMismatchMessage);
    }
    // The step comes last and refuses a second main field.
    if (main.id < 1 || main.rowIndex < 0 || main.colIndex < 0 || step(row)) {
        fail("仅支持本软件当前的单图层、单主场 EDB。");
    }
    // The sums are thrown away; the calls matter for the exception. They prove that start plus
    // size fits 64 bits, so later code may add the two without a check.
    add(main.startX, main.sizeX);
    add(main.startY, main.sizeY);
    return main;
}

// Without any line rows max() yields NULL, which coalesce turns into 0 so that integer() accepts
// it. SQLite ranks text above numbers, so a stray text width comes out as the maximum and is
// refused as a non-integer.
std::int64_t readLargestLineWidth(sqlite3* connection) {
    SqliteStatement statement =
        prepare(connection, "SELECT coalesce(max(lineWidth),0) FROM t_exposure_graphic WHERE type=40977");
    sqlite3_stmt* row = statement.get();
    if (!step(row)) fail("无法读取 EDB 线宽。");
    const std::int64_t width = integer(row, 0);
    if (aboveUnsigned(width, static_cast<std::uint64_t>(kUint32Max))) fail(kEdbUint32RangeMessage);
    if (step(row)) fail("EDB 线宽统计无效。");
    return width;
}

// Raises the grid by factors of ten until the widest line, and for a recentred field also half its
// longer side, falls below the limit when divided by it. From a grid of 1, a width of 4294967295
// gives 10, since 429496729 is below 1000000000.
EdbDisplayTransform chooseDisplayTransform(const MainField& main, std::int64_t largestLineWidth) {
    EdbDisplayTransform transform;
    while (largestLineWidth / transform.grid >= kDisplayLimit) transform.grid *= 10;
    const std::int64_t endX = main.startX + main.sizeX;  // proved not to overflow
    const std::int64_t endY = main.startY + main.sizeY;
    // A field within the limit on both axes keeps its own coordinates. One starting at 3000000000
    // with size 1000000000 is recentred on 3500000000, leaving a half size of 500000000 that needs
    // no coarser grid.
    if (main.startX < -kDisplayLimit || main.startY < -kDisplayLimit || endX > kDisplayLimit || endY > kDisplayLimit) {
        transform.centreX = add(main.startX, main.sizeX / 2);
        transform.centreY = add(main.startY, main.sizeY / 2);
        // The centre is rounded down, so the far side is the longer one: size 5 puts the centre at
        // start + 2 and leaves 3 beyond it.
        const std::int64_t half = std::max(main.sizeX - main.sizeX / 2, main.sizeY - main.sizeY / 2);
        while (half / transform.grid >= kDisplayLimit) transform.grid *= 10;
    }
    return transform;
}

EdbBox4 displayBox(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1,
                   const EdbDisplayTransform& transform) {
    const auto shift = [&](std::int64_t value, std::int64_t centre) {
        std::int64_t shifted = 0;
        // Checked because a large coordinate minus a centre of opposite sign can leave the 64-bit
        // range.
        if (__builtin_sub_overflow(value, centre, &shifted)) fail(kEdbInt64RangeMessage);
        return snapToEdbGrid(shifted, transform.grid);
    };
    return {shift(x0, transform.centreX), shift(y0, transform.centreY), shift(x1, transform.centreX),
            shift(y1, transform.centreY)};
}

// False when the load stopped on a cancellation.
bool readSubfields(sqlite3* connection, const Layer& layer, const MainField& main, const EdbDisplayTransform& transform,
                   EdbViewerLoadState& state, const EdbCancelCheck& cancelCheck,
                   std::unordered_map<std::int64_t, Subfield>& subfields) {
    constexpr const char* kInvalidMessage = "EDB 子场位置、尺寸、引用或图形计数无效。";
    SqliteStatement statement =
        prepare(connection,
                "SELECT id,layerId,mainId,rowIndex,colIndex,startX,startY,sizeX,sizeY,graphicNum FROM t_exposure_subfield");
    sqlite3_stmt* row = statement.get();
    // Positions already taken. Ids are tested separately, so two rows with different ids on the
    // same cell are still refused.
    std::set<std::pair<std::int64_t, std::int64_t>> cells;
    std::int64_t count = 0;
    while (true) {
        // The flag is only ever raised here, never cleared, so a stop noted by the progress
        // handler during the last step also ends the loop.
        if (cancelCheck && cancelCheck()) state.stopped = true;
        if (state.stopped) return false;
        if (!step(row)) break;
        const std::int64_t id = integer(row, 0);
        const std::int64_t rowIndex = integer(row, 3);
        const std::int64_t colIndex = integer(row, 4);
        const std::int64_t startX = integer(row, 5);
        const std::int64_t startY = integer(row, 6);
        const std::int64_t sizeX = integer(row, 7);
        const std::int64_t sizeY = integer(row, 8);
        const std::int64_t graphicNum = integer(row, 9);
        // Compared by hand and not through integer(), so a NULL reference gets the sub field
        // message.
        const bool references = sqlite3_column_type(row, 1) == SQLITE_INTEGER &&
                                sqlite3_column_int64(row, 1) == layer.layerId &&
                                sqlite3_column_type(row, 2) == SQLITE_INTEGER && sqlite3_column_int64(row, 2) == main.id;
        // Sub fields lie on a regular grid from the main field's lower-left corner, the last
        // column and row cut at its edge. With a main width of 2500 and a sub field width of 1000,
        // startX may be 0, 1000 or 2000, with colIndex 0, 1 or 2 and sizeX 1000, 1000 or 500.
        const bool valid = id > 0 && references && rowIndex >= 0 && colIndex >= 0 && startX >= 0 &&
                           startX < layer.mainSizeX && startY >= 0 && startY < layer.mainSizeY &&
                           startX % layer.subSizeX == 0 && startY % layer.subSizeY == 0 &&
                           colIndex == startX / layer.subSizeX && rowIndex == startY / layer.subSizeY &&
                           sizeX == std::min(layer.mainSizeX - startX, layer.subSizeX) &&
                           sizeY == std::min(layer.mainSizeY - startY, layer.subSizeY) && graphicNum > 0;
        if (!valid) fail(kInvalidMessage);
        // Stored starts are relative to the main field; adding its start gives the absolute origin
        // that the graphics are later placed from.
        Subfield subfield{rowIndex, colIndex, {add(startX, main.startX), add(startY, main.startY), sizeX, sizeY},
                          graphicNum};
        if (subfields.count(id) != 0 || !cells.emplace(rowIndex, colIndex).second) fail("EDB 中有重复的子场。");
        state.document->subfieldBoxes.push_back(displayBox(subfield.frame.originX, subfield.frame.originY,
                                                           add(subfield.frame.originX, sizeX),
                                                           add(subfield.frame.originY, sizeY), transform));
        subfields.emplace(id, subfield);
        ++count;
    }
    // Compared with the layer's record, not with a full tiling, so a cell may be absent as long as
    // subNum agrees.
    if (count != layer.subNum) fail("EDB 子场数量不一致。");
    return true;
}

// Checks one graphic against its sub field, then stores it twice under the same id: as a shape in
// the display document and as a primitive for the panels. Exceptions leave the load to abort, so
// half-finished work is not undone here.
void addGraphic(sqlite3_stmt* row, std::int64_t id, const Layer& layer, const MainField& main,
                const EdbDisplayTransform& transform, std::unordered_map<std::int64_t, Subfield>& subfields,
                EdbViewerLoadState& state) {
    const std::int64_t subId = integer(row, 5);
    const auto found = subfields.find(subId);
    const auto equals = [row](int column, std::int64_t value) {
        return sqlite3_column_type(row, column) == SQLITE_INTEGER && sqlite3_column_int64(row, column) == value;
    };
    // The lookup result must be tested before the terms that read found->second. The last term
    // refuses a graphic beyond the number its sub field recorded.
    if (id < 1 || !equals(1, layer.layerId) || !equals(2, main.id) || !equals(3, main.rowIndex) ||
        !equals(4, main.colIndex) || found == subfields.end() || !equals(6, found->second.rowIndex) ||
        !equals(7, found->second.colIndex) || found->second.expected < 1) {
        fail("图元的子场引用或计数不一致。");
    }
    Subfield& subfield = found->second;
    --subfield.expected;

    const std::int64_t type = integer(row, 8);
    if (aboveUnsigned(type, static_cast<std::uint64_t>(kUint32Max))) fail(kEdbUint32RangeMessage);
    // Negative values and those above 32 bits were refused just before with the range message;
    // this narrower bound does not check that the code is an assigned type.
    if (type > 65535) fail("EDB 曝光图元类型无效。");
    const std::int64_t dose = integer(row, 18);
    if (aboveUnsigned(dose, static_cast<std::uint64_t>(kUint32Max))) fail(kEdbUint32RangeMessage);

    const std::string& top = state.displayDocument.topCellName();
    DisplayShapeId shape;
    shape.displayId = static_cast<std::uint64_t>(id);
    shape.dbRowId = id;
    shape.source = "edb";
    shape.layer = static_cast<std::int32_t>(layer.layerId);
    shape.datatype = 0;
    shape.cellName = top;
    shape.instancePath = top;
    shape.syncState = ShapeSyncState::PreviewOnly;
    shape.dose = static_cast<double>(dose);
    shape.orgID = -1;
    shape.groupID = -1;
    shape.occurrences.push_back({id, top, top, shape.layer, 0});

    EdbPrimitive primitive;
    primitive.layerId = layer.layerId;
    primitive.mainRow = main.rowIndex;
    primitive.mainCol = main.colIndex;
    primitive.subRow = subfield.rowIndex;
    primitive.subCol = subfield.colIndex;
    primitive.type = static_cast<std::int32_t>(type);
    primitive.dose = dose;
    primitive.originX = subfield.frame.originX;
    primitive.originY = subfield.frame.originY;

    DisplayShapeGeometry geometry;
    geometry.displayId = shape.displayId;
    EdbBox box;
    // The shape type and box are handed over to be filled in, so the bounds can be copied only
    // after this call.
    geometry.primaryPart = buildEdbPrimitiveContour(row, subfield.frame, transform, primitive, geometry.shapeType, box);
    shape.minX = box.x0;
    shape.minY = box.y0;
    shape.maxX = box.x1;
    shape.maxY = box.y1;
    // Geometry is set only once the shape has been accepted; either refusal ends the load.
    if (!state.displayDocument.addShape(shape) || !state.displayDocument.setShapeGeometry(geometry)) {
        fail("图元 ID 重复或无效。");
    }
    state.document->primitives.emplace(id, std::move(primitive));
}

// A non-zero return makes SQLite abort the running statement. The flag is raised first, so the
// failed step that follows can be told from a damaged file.
int cancelProgressHandler(void* context) {
    auto* pair = static_cast<std::pair<const EdbCancelCheck*, EdbViewerLoadState*>*>(context);
    // Nothing may unwind through SQLite's C frames: a throwing check only
    // interrupts, and the read then fails with its message.
    try {
        if (*pair->first && (*pair->first)()) {
            pair->second->stopped = true;
            return 1;
        }
        return 0;
    } catch (...) {
        return 1;
    }
}

}  // namespace

void loadEdbViewerDocument(sqlite3* connection, EdbViewerLoadState& state, const EdbCancelCheck& cancelCheck) {
    EdbViewerDocument& document = *state.document;
    try {
        readManifest(connection);
        const Layer layer = readLayer(connection, document);
        const MainField main = readMainField(connection, layer);
        const EdbDisplayTransform transform = chooseDisplayTransform(main, readLargestLineWidth(connection));
        document.displayCentreX = transform.centreX;
        document.displayCentreY = transform.centreY;
        document.displayGrid = transform.grid;
        // Plain additions suffice here because readMainField has already checked both sums.
        document.mainFieldBox = displayBox(main.startX, main.startY, main.startX + main.sizeX,
                                           main.startY + main.sizeY, transform);

        std::unordered_map<std::int64_t, Subfield> subfields;
        // On a stop the document stays partly filled, so callers have to look at state.stopped
        // before using it.
        if (!readSubfields(connection, layer, main, transform, state, cancelCheck, subfields)) return;

        state.displayDocument.addCell(state.displayDocument.topCellName(), ShapeSyncState::PreviewOnly);

        SqliteStatement statement =
            prepare(connection,
                    "SELECT id,layerId,mainId,mainRow,mainCol,subId,subRow,subCol,type,X,Y,insideRadius,outsideRadius,X1,"
                    "Y1,X2,Y2,lineWidth,dose FROM t_exposure_graphic");
        sqlite3_stmt* row = statement.get();
        document.primitives.reserve(static_cast<std::size_t>(layer.graphicNum));
        while (true) {
            if (cancelCheck && cancelCheck()) state.stopped = true;
            if (state.stopped) return;
            if (!step(row)) break;
            const std::int64_t id = integer(row, 0);
            // Read outside the try block, so a missing sub field id is reported without the
            // graphic's number in front.
            integer(row, 5);
            try {
                addGraphic(row, id, layer, main, transform, subfields, state);
            } catch (const std::exception& error) {
                // Adds the row id to the message and turns other standard exceptions into the
                // runtime_error that callers expect.
                throw std::runtime_error(QStringLiteral("EDB 图形 %1：%2")
                                             .arg(id)
                                             .arg(QString::fromUtf8(error.what()))
                                             .toStdString());
            }
        }
        // Both levels are needed: the total is compared with the layer's count, and the countdown
        // shows that the graphics are spread over the sub fields as recorded.
        bool complete = static_cast<std::int64_t>(document.primitives.size()) == layer.graphicNum;
        for (const auto& entry : subfields) complete = complete && entry.second.expected == 0;
        if (!complete) fail("EDB 图形数量与图层或子场记录不一致。");
    } catch (const std::runtime_error&) {
        // A statement interrupted by the cancellation fails like a broken
        // read; the stop wins so the open ends quietly.
        if (state.stopped) return;
        throw;
    }
}

void readEdbViewerFile(const QString& path, EdbViewerLoadState& state, const EdbCancelCheck& cancelCheck) {
    const QFileInfo info(path);
    if (path.isEmpty() || !info.exists() || !info.isFile() || info.suffix().compare("edb", Qt::CaseInsensitive) != 0) {
        fail("请选择已导出完成的 .edb 文件。");
    }
    // Has to exist before the load, which dereferences it without a test.
    state.document = std::make_shared<EdbViewerDocument>();
    state.document->path = info.canonicalFilePath().toStdString();
    state.document->displayGrid = 1;

    sqlite3* connection = nullptr;
    const QByteArray utf8 = path.toUtf8();
    const int rc = sqlite3_open_v2(utf8.constData(), &connection, SQLITE_OPEN_READONLY | SQLITE_OPEN_PRIVATECACHE,
                                   nullptr);
    // Set up before the result is examined, because sqlite3_open_v2 usually returns a handle even
    // when it fails, and that handle must be closed too. Closing a null handle does nothing.
    struct Closer {
        sqlite3* connection;
        ~Closer() { sqlite3_close_v2(connection); }
    } closer{connection};
    if (rc != SQLITE_OK || connection == nullptr) fail("无法以只读方式打开 EDB 文件。");
    // With this off, views and other schema objects in the opened file cannot call SQL functions
    // that are not marked innocuous.
    if (sqlite3_db_config(connection, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr) != SQLITE_OK) {
        fail("无法以只读方式打开 EDB 文件。");
    }
    std::pair<const EdbCancelCheck*, EdbViewerLoadState*> context{&cancelCheck, &state};
    sqlite3_progress_handler(connection, kProgressHandlerSteps, &cancelProgressHandler, &context);
    // Declared after context, so it is destroyed first: the handler is removed before the pair it
    // points to goes, and the connection is closed last.
    struct HandlerGuard {
        sqlite3* connection;
        ~HandlerGuard() { sqlite3_progress_handler(connection, 0, nullptr, nullptr); }
    } guard{connection};

    // One transaction around the reads makes the SELECT statements see the same state, even if
    // another process writes in between.
    if (sqlite3_exec(connection, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
        if (state.stopped) return;
        fail("无法读取 EDB 数据快照。");
    }
    loadEdbViewerDocument(connection, state, cancelCheck);
    // Reached after success and after a stop. When the load throws, closing the connection ends
    // the transaction instead.
    sqlite3_exec(connection, "ROLLBACK", nullptr, nullptr, nullptr);
}
