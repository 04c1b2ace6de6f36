// Turning the accepted cutting dialog into verified cut tasks.
//
// buildCutTasks, in this order:
//  1. not accepted: nothing, and no message;
//  2. with a supplier: the fresh report must be clean and name the same cell
//     and page as the install-time one, and the install-time one clean;
//  3. one task per layer (or per layer, column and row of a main-field grid,
//     columns outer), each bound by checkStandardSource before it is kept.
// Any refusal leaves the list empty and the reason in errorMessage().

#include <sqlite3.h>

#include <algorithm>
#include <limits>

#include "cutgeometry/SubFieldGrid.h"
#include "display/KLayoutDisplaySource.h"
#include "exposure/ExposureDatabaseFormat.h"
#include "utils/CuttingInputContract.h"
#include "utils/DataPaths.h"
#include "utils/SqliteStatement.h"
#include "workflow/ConvertParamWin.h"
#include "workflow/CutLengths.h"
#include "utils/Logger.h"

namespace {

const QString kSourceChanged = QStringLiteral("切割来源已变化，请关闭参数窗口后重新发起切割。");
const QString kBadGridSubField = QStringLiteral("切割子场尺寸不合法。");
const QString kGridCountsDoNotFit =
    QStringLiteral("主场 %1 × %2 pm 分不出每主场 %3 × %4 个等宽子场，请减少子场数量或扩大切割范围。");
const QString kCutResultSource = QStringLiteral("切割结果不能再次切割。");
const QString kUnreadableSource = QStringLiteral("标准切割源数据库不可读。");
const QString kContractMismatch = QStringLiteral(
    "标准切割源的表、Cell、图层或版本不匹配；旧 GDS 库请重新入库，不会自动迁移历史编辑。");
// Causes a failed contract check may really have: the contract text's advice
// to re-import would destroy another process's work on a locked database.
const QString kSourceLocked = QStringLiteral("标准切割源数据库正被其他进程锁定，暂时无法读取：%1。请等待其完成后重试，无需重新入库。");
const QString kSourceDamaged = QStringLiteral("标准切割源数据库已损坏或不是有效的数据库文件：%1。");
// A table or a catalog row the database does not hold for this cut names a
// layout the database is not: an ingest would not mend it, so the old
// library's advice is kept for what only an old library lacks.
const QString kSourceTableMissing =
    QStringLiteral("标准切割源数据库中没有图层表“%1”：所选版图与数据库不一致，请刷新数据库列表后重新选择。");
const QString kSourceCellOrLayerMismatch = QStringLiteral(
    "标准切割源的图层表“%1”不是 Cell“%2”的图层 %3：所选版图与数据库不一致，请刷新数据库列表后重新选择。");
const QString kSignatureStale = QStringLiteral("持久化切割使用的标准图形表签名已失效，请重新加载数据。");

// start + index·extent/count with a 128-bit product: the dialog accepts
// extents whose multiple overflows int64, and its OK keeps start + extent
// inside int64, so the result always fits.
std::int64_t gridEdge(std::int64_t start, std::int64_t extent, std::int64_t index, std::int64_t count) {
    const __int128 offset = static_cast<__int128>(index) * extent / count;
    return static_cast<std::int64_t>(start + offset);
}

// The sub-field size of a main field of extent split count ways: the
// smallest that lets the count sub fields asked for reach the field's far
// edge, or, where the range ends one picometre beyond the layout it was
// drawn around (emptyLastPm), its last picometre, so that the sub-field
// edges stay on the layout's own coordinates. Rounded down as before, an
// extent that count does not divide kept one more sub field of the
// remainder's 1 to count - 1 pm at the far edge, and every shape across that
// edge was cut into a sliver thinner than any exposure, which publication
// writes as a line or refuses. 0 when the extent is below count, or when no
// size cuts the field into exactly count sub fields (subFieldCount) none of
// which holds layout beyond its size (a few picometres split in many).
std::int64_t gridSubFieldSize(std::int64_t extent, std::int64_t count, bool emptyLastPm) {
    if (extent / count < 1) return 0;
    const std::int64_t reach = emptyLastPm ? extent - 1 : extent;
    const std::int64_t size = std::max<std::int64_t>(1, reach / count + (reach % count != 0 ? 1 : 0));
    return subFieldCount(extent, size, emptyLastPm) == count && reach - (count - 1) * size <= size ? size : 0;
}

// The smallest sub-field size above typed whose sub fields hold the whole
// extent, the last of them within its own size: one that does not divide the
// extent less its last picometre, which would leave that picometre to a last
// sub field one picometre wider than the others (subFieldCount), or else the
// extent itself.
std::int64_t holdingSubFieldSize(std::int64_t extent, std::int64_t typed) {
    for (std::int64_t size = typed + 1; size < extent; ++size) {
        if ((extent - 1) % size != 0) return size;
    }
    return extent;
}

// The sub-field size of a single main field whose size was typed: kept,
// unless what the last sub field holds of the range is narrower than the
// exposure minimum, or wider than a sub field (a range one picometre longer
// than whole sub fields, its last picometre holding layout, which the last
// sub field owns). Every shape across a narrow last sub field would be cut
// into pieces no exposure can write, and one thin both ways fails the whole
// job; a wide one cannot be exported, its last picometre lying past the
// size its EDB states, however many sub fields there are, one included. The
// sub fields are then widened by the few picometres that let one fewer (or
// as many) of them reach the field's far edge, as a grid's are; where that
// widening passes the largest size an EDB holds, one more sub field reaches
// it instead. Where no size lets as many reach it (more sub fields than
// picometres in one, as with sub fields of 2 pm over 7 pm), they are widened
// to the next size that holds it.
std::int64_t singleFieldSubFieldSize(std::int64_t extent, std::int64_t typed, std::int64_t minimum, bool emptyLastPm) {
    if (typed < 1 || extent < 1) return typed;
    const std::int64_t reach = emptyLastPm ? extent - 1 : extent;
    const std::int64_t count = subFieldCount(extent, typed, emptyLastPm);
    const std::int64_t last = reach - (count - 1) * typed;
    std::int64_t widened = 0;
    if (last > typed) {
        widened = gridSubFieldSize(extent, count, emptyLastPm);
        if (widened > kUint32Max && typed <= kUint32Max) widened = gridSubFieldSize(extent, count + 1, emptyLastPm);
        if (widened < 1) widened = holdingSubFieldSize(extent, typed);
    } else if (last < minimum && count >= 2) {
        widened = gridSubFieldSize(extent, count - 1, emptyLastPm);
    }
    return widened >= 1 ? widened : typed;
}

// A task's sub-field count along one axis, as its 16-bit field holds it: the
// sub fields its field is cut into.
std::int16_t taskSubFieldCount(std::int64_t count) {
    return static_cast<std::int16_t>(std::min<std::int64_t>(count, std::numeric_limits<std::int16_t>::max()));
}

// Whether the range of the given start and extent ends one picometre beyond
// the layout's far edge at layoutMax, as the proposed range does.
bool endsOnePmBeyond(std::int64_t start, std::int64_t extent, std::int64_t layoutMax) {
    return static_cast<__int128>(start) + extent - 1 == layoutMax;
}

// The connection of one check; closed on every way out.
class ReadOnlyDatabase {
public:
    explicit ReadOnlyDatabase(const std::string& path) {
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            sqlite3_close(db);
            db = nullptr;
        }
    }
    ~ReadOnlyDatabase() { sqlite3_close(db); }
    ReadOnlyDatabase(const ReadOnlyDatabase&) = delete;
    ReadOnlyDatabase& operator=(const ReadOnlyDatabase&) = delete;

    sqlite3* get() const { return db; }

    // The first row's cellName in the catalog, empty when there is none.
    std::string catalogCellName(const std::string& tableName) const {
        SqliteStatement statement(db, "SELECT cellName FROM tv_graph_tables WHERE tableName=?;");
        if (statement.ok() && statement.bind(1, tableName) && statement.step() == SQLITE_ROW) return statement.text(0);
        return {};
    }

private:
    sqlite3* db = nullptr;
};

// Why a readable source fails the contract: a table it lacks, a catalog row
// of another cell or layer, or else (columns, catalog or versions of an
// older schema) an old library.
QString contractRefusal(sqlite3* db, const std::string& table, const std::string& cell, std::int64_t layer) {
    {
        SqliteStatement present(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?;");
        if (present.ok() && present.bind(1, table) && present.step() == SQLITE_DONE) {
            return kSourceTableMissing.arg(QString::fromStdString(table));
        }
    }
    SqliteStatement row(db, "SELECT cellName,layer FROM tv_graph_tables WHERE tableName=?;");
    if (row.ok() && row.bind(1, table) && row.step() == SQLITE_ROW &&
        (row.text(0) != cell || sqlite3_column_int64(row.get(), 1) != layer)) {
        return kSourceCellOrLayerMismatch.arg(QString::fromStdString(table), QString::fromStdString(cell))
            .arg(layer);
    }
    return kContractMismatch;
}

std::string workspaceDatabaseFile(const std::string& stem) {
    const bool hasSuffix = stem.size() >= 3 && stem.compare(stem.size() - 3, 3, ".db") == 0;
    return dataFilePath("db", hasSuffix ? stem : stem + ".db");
}

}  // namespace

std::string ConvertParamWin::sourceTableOfLayer(const QString& layerName) const {
    if (entry.sourceKind == "db" && !entry.tableName.empty()) return entry.tableName;
    return layerSetName.toStdString() + "_" + layerName.toStdString();
}

std::string ConvertParamWin::standardSourceDatabasePath() const {
    if (entry.sourceKind == "db" && !entry.sourcePath.empty()) return entry.sourcePath;
    return workspaceDatabaseFile(databaseName.toStdString());
}

QString ConvertParamWin::sourceSignature(const std::string& cellName) const {
    const bool tableSource = entry.sourceKind == "db" || entry.sourceKind == "cut_result";
    const std::string databaseFile = tableSource && !entry.sourcePath.empty()
                                         ? entry.sourcePath
                                         : workspaceDatabaseFile(databaseName.toStdString());
    KLayoutDisplaySourceRequest request;
    request.sourceKind = QStringLiteral("db");
    request.sourcePath = QString::fromStdString(databaseFile);
    request.databasePath = tableSource ? request.sourcePath : QString();
    request.cellName = QString::fromStdString(cellName);
    request.tableName = tableSource ? QString::fromStdString(entry.tableName) : QString();
    request.layer = tableSource ? entry.layer : -1;
    request.coordinateUnitPm = tableSource ? entry.coordinateUnitPm : 0;
    return buildDisplaySourceSignature(request);
}

bool ConvertParamWin::checkSourceUnchanged() {
    if (!supplierInstalled) return true;
    const CuttingSourceContext now = supplier();
    if (!preflightClean) {
        errorText = installMessage;
        return false;
    }
    if (!now.message.isEmpty()) {
        errorText = now.message;
        return false;
    }
    if (now.cellName != installCellName || now.pageIdentity != installPageIdentity) {
        errorText = kSourceChanged;
        return false;
    }
    return true;
}

bool ConvertParamWin::buildCutTasks(std::vector<CutTask>& tasks) {
    tasks.clear();
    errorText.clear();
    if (!accepted) return false;
    // The panel shows the refusal in a box; the log keeps it too.
    const auto logRefusal = [this] {
        TV_LOG_FAILURE("Cut start", "cut.refused", standardSourceDatabasePath(), errorText.toStdString());
    };
    if (!checkSourceUnchanged()) {
        logRefusal();
        return false;
    }

    const auto refuse = [&](const QString& text) {
        errorText = text;
        tasks.clear();
        logRefusal();
        return false;
    };
    const std::string setName = layerSetName.toStdString();
    const std::int64_t countX = block.m_iMainFieldCountX;
    const std::int64_t countY = block.m_iMainFieldCountY;
    const bool emptyLastColumn =
        layoutCornerKnown && endsOnePmBeyond(block.MainFieldStartX, block.MainFieldWidth, layoutMaxX);
    const bool emptyLastRow =
        layoutCornerKnown && endsOnePmBeyond(block.MainFieldStartY, block.MainFieldHeight, layoutMaxY);
    for (const QString& layerName : selectedLayers) {
        const std::int64_t layer = layerNumberOfLayerName(layerName);
        CutTask base;
        base.databaseName = databaseName.toStdString();
        base.sourceTable = sourceTableOfLayer(layerName);
        base.layerSetName = setName;
        base.parameters = block;
        base.parameters.layer = layer;
        base.chipSizeX = block.MainFieldWidth;
        base.chipSizeY = block.MainFieldHeight;

        // The sub fields of one main field of the grid, or of the single field
        // when its sub fields were given by count: the counts asked for, each
        // reaching the field's far edge. False once refused.
        const auto sizedByCounts = [&](CutParameters& p, bool lastColumn, bool lastRow) {
            p.SubFieldWidth =
                gridSubFieldSize(p.MainFieldWidth, block.m_iSubFieldCountX, lastColumn && emptyLastColumn);
            p.SubFieldHeight = gridSubFieldSize(p.MainFieldHeight, block.m_iSubFieldCountY, lastRow && emptyLastRow);
            if (p.MainFieldWidth / block.m_iSubFieldCountX < 1 || p.MainFieldHeight / block.m_iSubFieldCountY < 1) {
                return refuse(kBadGridSubField);
            }
            if (p.SubFieldWidth < 1 || p.SubFieldHeight < 1) {
                return refuse(kGridCountsDoNotFit.arg(p.MainFieldWidth).arg(p.MainFieldHeight).arg(
                    block.m_iSubFieldCountX).arg(block.m_iSubFieldCountY));
            }
            return true;
        };
        // Counts below 1 never pass OK; a block that still had one would
        // divide by zero here.
        const bool countsValid = countX >= 1 && countY >= 1 && block.m_iSubFieldCountX >= 1 &&
                                 block.m_iSubFieldCountY >= 1;
        std::vector<CutTask> layerTasks;
        if (countX == 1 && countY == 1) {
            CutTask task = base;
            if (!subFieldsByCount) {
                task.parameters.SubFieldWidth = singleFieldSubFieldSize(block.MainFieldWidth, block.SubFieldWidth,
                                                                        block.SmallShapeThreshold, emptyLastColumn);
                task.parameters.SubFieldHeight = singleFieldSubFieldSize(
                    block.MainFieldHeight, block.SubFieldHeight, block.SmallShapeThreshold, emptyLastRow);
            } else if (!countsValid) {
                return refuse(kBadGridSubField);
            } else if (!sizedByCounts(task.parameters, true, true)) {
                return false;
            }
            task.targetTable = "Cut_" + setName + "LLayer" + std::to_string(layer);
            layerTasks.push_back(std::move(task));
        } else {
            if (!countsValid) return refuse(kBadGridSubField);
            for (std::int64_t c = 0; c < countX; ++c) {
                for (std::int64_t r = 0; r < countY; ++r) {
                    const std::int64_t x0 = gridEdge(block.MainFieldStartX, block.MainFieldWidth, c, countX);
                    const std::int64_t x1 = gridEdge(block.MainFieldStartX, block.MainFieldWidth, c + 1, countX);
                    const std::int64_t y0 = gridEdge(block.MainFieldStartY, block.MainFieldHeight, r, countY);
                    const std::int64_t y1 = gridEdge(block.MainFieldStartY, block.MainFieldHeight, r + 1, countY);
                    CutTask task = base;
                    CutParameters& p = task.parameters;
                    p.MainFieldStartX = x0;
                    p.MainFieldStartY = y0;
                    p.MainFieldWidth = x1 - x0;
                    p.MainFieldHeight = y1 - y0;
                    if (!sizedByCounts(p, c + 1 == countX, r + 1 == countY)) return false;
                    task.targetTable = setName + "L" + std::to_string(layer) + "R" + std::to_string(r) + "C" +
                                       std::to_string(c);
                    task.mainRow = static_cast<std::int32_t>(r);
                    task.mainCol = static_cast<std::int32_t>(c);
                    layerTasks.push_back(std::move(task));
                }
            }
        }
        for (CutTask& task : layerTasks) {
            CutParameters& p = task.parameters;
            // The fields that end where the range ends share its last
            // picometre, and with it whether the layout reaches there.
            p.emptyLastPmX = emptyLastColumn && p.MainFieldStartX + p.MainFieldWidth ==
                                                    block.MainFieldStartX + block.MainFieldWidth;
            p.emptyLastPmY = emptyLastRow && p.MainFieldStartY + p.MainFieldHeight ==
                                                  block.MainFieldStartY + block.MainFieldHeight;
            // The task states the sub fields it is cut into, which its EDB
            // export's header repeats.
            p.m_iSubFieldCountX = taskSubFieldCount(subFieldColumns(p));
            p.m_iSubFieldCountY = taskSubFieldCount(subFieldRows(p));
            QString refusal;
            if (!checkStandardSource(task, &refusal)) return refuse(refusal);
            tasks.push_back(std::move(task));
        }
    }
    return true;
}

bool ConvertParamWin::checkStandardSource(CutTask& task, QString* refusal) {
    const auto refuse = [refusal](const QString& text) {
        if (refusal != nullptr) *refusal = text;
        return false;
    };
    const std::string& kind = entry.sourceKind;
    if (kind == "cut_result") return refuse(kCutResultSource);
    if (!kind.empty() && kind != "gds" && kind != "db") return true;

    const std::string databaseFile = standardSourceDatabasePath();
    std::string cell;
    {
        ReadOnlyDatabase database(databaseFile);
        if (database.get() == nullptr) return refuse(kUnreadableSource);
        cell = !installCellName.empty() ? installCellName : entry.sourceCellName;
        if (cell.empty()) cell = database.catalogCellName(task.sourceTable);
        if (cell.empty()) cell = task.layerSetName;
        const std::int64_t layer = task.parameters.layer;
        const bool layerFits = layer >= std::numeric_limits<int>::min() && layer <= std::numeric_limits<int>::max();
        if (!layerFits || !validateCuttingInputContract(database.get(), task.sourceTable, cell,
                                                        static_cast<int>(layer), kind == "gds")) {
            // The check answers false for SQL failures too; the connection's
            // last result tells a lock or damage from a real mismatch.
            const QString file = QString::fromStdString(databaseFile);
            switch (layerFits ? sqlite3_errcode(database.get()) : SQLITE_OK) {
                case SQLITE_BUSY:
                case SQLITE_LOCKED:
                    return refuse(kSourceLocked.arg(file));
                case SQLITE_CORRUPT:
                case SQLITE_NOTADB:
                    return refuse(kSourceDamaged.arg(file));
                default:
                    return refuse(contractRefusal(database.get(), task.sourceTable, cell, layer));
            }
        }
    }
    if (supplierInstalled) {
        if (!preflightClean) return refuse(installMessage);
        if (installSignature.isEmpty() || sourceSignature(cell) != installSignature) return refuse(kSignatureStale);
    }

    task.databasePath = databaseFile;
    task.scopePresent = true;
    task.scope = CutSourceScope{databaseName.toStdString(), kind == "gds" ? 1 : 0, cell, {}};
    return true;
}
