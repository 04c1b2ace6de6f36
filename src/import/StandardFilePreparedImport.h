#pragma once

// The prepared import of EBW and CIF files: the constructor converts the
// whole file into a prepared source (EBW through the EBW import, every other
// suffix through the CIF import); the coordinator's standard actions then
// read its cells as top-cell rows, preview the chosen cell as a document with
// a display prepared off the GUI thread, and publish the source as a new
// database. There is no native layout and no promotion.
//
// Every operation after construction holds the import's mutex for its whole
// length, so the parse pool, the persist pool and the GUI thread never meet
// inside it; the cancellation check is the only way into a running one.

#include <QString>

#include <functional>
#include <memory>
#include <mutex>

#include "import/GdsImportCoordinator.h"
#include "import/GdsPreparedImport.h"

class PreparedSourceImport;

class StandardFilePreparedImport : public GdsPreparedImport {
public:
    // Converts the file; throws std::runtime_error with the importer's
    // message when the conversion fails.
    StandardFilePreparedImport(const QString& sourcePath, std::function<bool()> cancelCheck);
    ~StandardFilePreparedImport() override;
    StandardFilePreparedImport(const StandardFilePreparedImport&) = delete;
    StandardFilePreparedImport& operator=(const StandardFilePreparedImport&) = delete;

    // One row per cell in ascending byte order of the names; a cell's total
    // beyond the int32 range is stored as 2147483647. Throws what the
    // catalog read throws.
    TopCellPreviewInfo readTopCells();
    // Creates the database at destination, never over an existing file.
    bool publish(const QString& destination, const std::function<void(double)>& progress, QString& error,
                 bool* cancelled);

    // True when a prepared display was made; the document is filled also when
    // the display preparation refuses.
    bool preview(const QString& cellName, DisplayDocument& document, QString& error) override;
    bool buildNativeLayout(const QString&, std::uint64_t, const QString&, std::unique_ptr<PreparedLayoutGeometry>&,
                           QString&) override
    {
        return false;
    }
    bool rearmForRetry(std::function<bool()> cancelCheck, CancelFlag* cancelFlag, QString& error) override;
    void dispose() override;
    std::shared_ptr<KLayoutPreparedDisplay> takePreparedDisplay() override;

private:
    std::mutex mutex_;
    std::function<bool()> cancelCheck_;
    std::shared_ptr<PreparedSourceImport> preparedSource_;
    std::shared_ptr<KLayoutPreparedDisplay> preparedDisplay_;
};

// The actions of an EBW or CIF file.
GdsImportCoordinator::ParseActionResult standardParseAction(
    const QString& sourcePath, std::shared_ptr<GdsImportCoordinator::CancellationState> cancellation);
GdsImportCoordinator::PersistActionResult standardPersistAction(
    const GdsImportCoordinator::PersistActionContext& context,
    std::shared_ptr<GdsImportCoordinator::CancellationState> cancellation);
