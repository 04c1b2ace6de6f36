/*
 * Carries one converted layout source from the parse action to the persist action.
 * standardParseAction builds the import, whose constructor does the whole conversion, and hands it
 * on in its result; standardPersistAction finds the same object in the context and publishes it.
 * In between, preview builds a document from the source and leaves a prepared display behind to be
 * taken. Source, display and cancel check are shared under one mutex, and once dispose has dropped
 * the source, no preview, publication or retry succeeds.
 */
#include "import/StandardFilePreparedImport.h"

#include <QFileInfo>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>

#include "canvas/KLayoutPreparedDisplay.h"
#include "import/CifImport.h"
#include "import/EbwImportDriver.h"
#include "import/PreparedSourceImport.h"
#include "sidecar/KLayoutSourceIdentityIndex.h"
#include "utils/DataPaths.h"

StandardFilePreparedImport::StandardFilePreparedImport(const QString& sourcePath, std::function<bool()> cancelCheck)
    : cancelCheck_(std::move(cancelCheck))
{
    const std::string path = sourcePath.toStdString();
    // Only the part after the last dot decides, in either case: "a.EBW" goes to the EBW import,
    // "a.ebw.cif" to the CIF import.
    if (QFileInfo(sourcePath).suffix().compare(QLatin1String("ebw"), Qt::CaseInsensitive) == 0) {
        EbwImportOptions options;
        options.sourcePath = path;
        options.curveTolerancePm = 1000.0;
        options.occurrenceBudget = 10000000;
        options.outputRowBudget = 10000000;
        // Copied, not moved: preview and publish pass the same member on later.
        options.cancel = cancelCheck_;
        EbwImportResult result;
        preparedSource_ = importEbwToPreparedSource(options, result);
        // A constructor cannot return a failure, so the null result becomes an exception, which
        // standardParseAction turns into its error text.
        if (!preparedSource_)
            throw std::runtime_error(result.error);
    } else {
        preparedSource_ = importCifToPreparedSource(path, cancelCheck_);
    }
}

StandardFilePreparedImport::~StandardFilePreparedImport()
{
    const std::lock_guard lock(mutex_);
    preparedDisplay_.reset();
    preparedSource_.reset();
    cancelCheck_ = nullptr;
}

TopCellPreviewInfo StandardFilePreparedImport::readTopCells()
{
    const std::lock_guard lock(mutex_);
    TopCellPreviewInfo info;
    if (!preparedSource_)
        return info;
    struct Totals {
        std::int64_t shapes = 0;
        std::int32_t layers = 0;
    };
    std::map<std::string, Totals> cells;  // ascending byte order
    // Each catalog row counts as one layer of its cell: rows A with 5 shapes, A with 7 and B with
    // 1 give A 12 shapes on 2 layers and B 1 shape on 1 layer.
    for (const PreparedCatalogRow& row : preparedSource_->readCatalog()) {
        Totals& totals = cells[row.cellName];
        totals.shapes += row.shapeCount;
        ++totals.layers;
    }
    for (const auto& [name, totals] : cells) {
        TopCellPreviewRow row;
        row.cellName = name;
        // The sum is kept in 64 bits and clamped before the cast; a plain cast would turn
        // 3000000000 into -1294967296.
        row.shapeCount = static_cast<std::int32_t>(
            std::min<std::int64_t>(totals.shapes, std::numeric_limits<std::int32_t>::max()));
        row.layerCount = totals.layers;
        row.childCellCount = 0;
        info.rows.push_back(std::move(row));
    }
    // The map is sorted, so the default cell is the first name in byte order, where "B" comes
    // before "a". An empty catalog leaves the info invalid and without a default.
    info.valid = !info.rows.empty();
    if (info.valid)
        info.defaultTopCellName = info.rows.front().cellName;
    return info;
}

bool StandardFilePreparedImport::preview(const QString& cellName, DisplayDocument& document, QString& error)
{
    const std::lock_guard lock(mutex_);
    if (!preparedSource_) {
        error = QStringLiteral("Prepared source is unavailable");
        return false;
    }
    try {
        document = preparedSource_->buildPreview(cellName.toStdString(), cancelCheck_);
        auto index = std::make_shared<const KLayoutSourceIdentityIndex>(document);
        std::shared_ptr<KLayoutPreparedDisplay> display =
            prepareKLayoutDisplay(document, 1000, std::move(index), cancelCheck_, {}, error);
        // Also replaces a display of an earlier preview that was never taken.
        preparedDisplay_ = std::move(display);
        return preparedDisplay_ != nullptr;
    } catch (const std::exception& exception) {
        error = QString::fromUtf8(exception.what());
        return false;
    }
}

// A retry needs a new check, because the old one may already report a cancellation and would stop
// the next attempt too. The converted source is kept, so the file is not read again.
bool StandardFilePreparedImport::rearmForRetry(std::function<bool()> cancelCheck, CancelFlag*, QString&)
{
    const std::lock_guard lock(mutex_);
    cancelCheck_ = std::move(cancelCheck);
    return preparedSource_ != nullptr;
}

void StandardFilePreparedImport::dispose()
{
    const std::lock_guard lock(mutex_);
    preparedDisplay_.reset();
    preparedSource_.reset();
}

// Moving out leaves the member null, so a second call returns null until another preview has made
// a display.
std::shared_ptr<KLayoutPreparedDisplay> StandardFilePreparedImport::takePreparedDisplay()
{
    const std::lock_guard lock(mutex_);
    return std::move(preparedDisplay_);
}

bool StandardFilePreparedImport::publish(const QString& destination, const std::function<void(double)>& progress,
                                         QString& error, bool* cancelled)
{
    const std::lock_guard lock(mutex_);
    // Reset before the source is tested, so the caller reads a defined value even when nothing is
    // published.
    if (cancelled)
        *cancelled = false;
    std::string message;
    bool published = false;
    if (preparedSource_)
        published = preparedSource_->publish(destination.toStdString(), cancelCheck_, progress, message, cancelled);
    error = QString::fromStdString(message);
    return published;
}

GdsImportCoordinator::ParseActionResult standardParseAction(
    const QString& sourcePath, std::shared_ptr<GdsImportCoordinator::CancellationState> cancellation)
{
    GdsImportCoordinator::ParseActionResult result;
    try {
        // The lambda holds the shared state by value, which keeps it alive as long as the import
        // may ask it.
        auto prepared = std::make_shared<StandardFilePreparedImport>(
            sourcePath, [cancellation] { return cancellation->isCancelled(); });
        result.previewInfo = prepared->readTopCells();
        result.targetNames = {QFileInfo(sourcePath).completeBaseName()};
        result.ok = true;
        result.preparedImport = std::move(prepared);
    } catch (const std::exception& error) {
        // Starts again from a default result, so nothing written before the exception goes out
        // with the failure.
        result = GdsImportCoordinator::ParseActionResult{};
        result.error = QString::fromUtf8(error.what());
    }
    return result;
}

GdsImportCoordinator::PersistActionResult standardPersistAction(
    const GdsImportCoordinator::PersistActionContext& context,
    std::shared_ptr<GdsImportCoordinator::CancellationState> /*cancellation*/)
{
    GdsImportCoordinator::PersistActionResult result;
    const auto prepared = std::dynamic_pointer_cast<StandardFilePreparedImport>(context.preparedImport);
    // The cast also yields null for another kind of import. One source becomes one database file,
    // hence exactly one target name.
    if (!prepared || context.targetNames.size() != 1) {
        result.error = QStringLiteral("Prepared source is unavailable");
        return result;
    }
    const QString destination =
        QString::fromStdString(dataFilePath("db", context.targetNames.front().toStdString() + ".db"));
    result.ok = prepared->publish(destination, context.progressCallback, result.error, &result.cancelled);
    return result;
}
