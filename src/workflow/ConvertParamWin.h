#pragma once

// The modal cutting dialog "切割设置": the engineer picks the layers of one
// layer set, the cut area, the main- and sub-field grid, the curve precision
// and the exposure minimum size. Lengths are shown in nm with three decimals
// and kept in pm in the dialog's own CutParameters block.
//
// The panel's order of calls:
//  1. construct it for one index entry (the range starts as the bounding box
//     of every layer);
//  2. setCuttingSourceSupplier: the source page's state is taken once here;
//  3. exec; only a successful OK sets the accepted flag and closes it;
//  4. buildCutTasks, whatever exec returned: compares the supplier's fresh
//     report with the install-time one, builds one task per layer (or per
//     layer and main field) and binds each to its verified standard source.
// Everything runs on the GUI thread but the reading of the layer tables'
// bounds for the proposed range of a large database, which runs on the
// background pool (ConvertParamWinRange.cpp).

#include <QDialog>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cutgeometry/CutParameters.h"
#include "workflow/CutTask.h"
#include "workflow/CuttingSourceContext.h"
#include "workspace/DBIndexEntry.h"

class QCheckBox;
class QCloseEvent;
class QDoubleSpinBox;
class QGridLayout;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QListView;
class QPushButton;
class QSpinBox;
class QStandardItem;
class QStandardItemModel;
class QVBoxLayout;

using CuttingSourceSupplier = std::function<CuttingSourceContext()>;

class ConvertParamWin : public QDialog {
    Q_OBJECT

public:
    ConvertParamWin(const QString& layerSetName, const QString& databaseName, const DBIndexEntry& entry,
                    QWidget* parent = nullptr);
    ~ConvertParamWin() override;

    // supplier must be callable; it is called once here and once more by
    // buildCutTasks.
    void setCuttingSourceSupplier(CuttingSourceSupplier supplier);

    // Clears tasks first; false leaves it empty, with errorMessage() set
    // unless the dialog was simply not accepted.
    bool buildCutTasks(std::vector<CutTask>& tasks);
    QString errorMessage() const { return errorText; }
    // Binds the task to its verified standard source; refusal text into
    // refusal when one is given.
    bool checkStandardSource(CutTask& task, QString* refusal = nullptr);
    QString sourceSignature(const std::string& cellName) const;

    bool isAccepted() const { return accepted; }
    const CutParameters& parameters() const { return block; }
    const QStringList& selectedLayerNames() const { return selectedLayers; }

    // The last accepted sub-field size, kept for the process (pm); the next
    // dialog shows it.
    static std::int64_t lastSubFieldHeight();
    static std::int64_t lastSubFieldWidth();
    static void setLastSubFieldSize(std::int64_t height, std::int64_t width);

    // The shape table of one layer name: the entry's own table for a
    // single-table "db" entry, else "<layer set>_<layer name>".
    std::string sourceTableOfLayer(const QString& layerName) const;

    // True while the range proposed for the ticked layers waits for bounds
    // still being read; the range group is disabled meanwhile, and an OK
    // pressed meanwhile is carried out once the range is in.
    bool isRangePending() const;

protected:
    void done(int result) override;
    void closeEvent(QCloseEvent* event) override;

public slots:
    void updateCuttingSummary();

private slots:
    void on_advance_clicked();
    void on_resetWorkArea_clicked();
    void on_resetMinbox_clicked();
    void on_cancel_clicked();
    void on_ok_clicked();
    void onItemChanged(QStandardItem* item);
    void onUseMultiMainFieldToggled(bool checked);

private:
    // Tests reach the block directly for grids no OK can produce.
    friend struct ConvertParamWinTestAccess;

    void buildForm();
    void refuse(const QString& text);

    // The proposed range (ConvertParamWinRange.cpp).
    struct RangeProposal;
    void proposeRange();
    void settleRange();
    void readRangeInline();
    void startRangeRead();
    void takeRangeResults(int begin, int end);
    void rangeReadFinished();
    void noteRangeFileStamp();
    void endRangeWork();
    void setRangePendingLook(bool pending);
    void freezeForDeferredOk(bool frozen);
    // Databases up to this size are read for the range on the GUI thread.
    static std::int64_t& inlineRangeReadLimit();
    bool checkSourceUnchanged();
    // Database file of the entry for the standard-source check: its own path
    // for a "db" entry that has one, else the workspace file of the stem.
    std::string standardSourceDatabasePath() const;

    CutParameters block;
    QStringList selectedLayers;
    // The far corner of the ticked layers' united box, as the range was last
    // proposed from it: a range ending one picometre beyond it holds nothing
    // in its last picometre.
    bool layoutCornerKnown = false;
    std::int64_t layoutMaxX = 0;
    std::int64_t layoutMaxY = 0;
    bool accepted = false;
    // OK took the sub fields by count ("按数量划分多个主场"), not by size:
    // a single main field is then cut into the counts asked, as a grid's
    // fields are.
    bool subFieldsByCount = false;

    DBIndexEntry entry;
    // The layer set by its tables' name (what the cut reads and names its
    // results after), and as the list shows it.
    QString layerSetName;
    QString databaseName;
    QString shownLayerSetName;

    bool supplierInstalled = false;
    bool preflightClean = false;
    QString installMessage;
    QString installSignature;
    std::string installCellName;
    QString installPageIdentity;
    CuttingSourceSupplier supplier;
    QString errorText;

    QStandardItemModel* layerModel = nullptr;
    std::unique_ptr<RangeProposal> range;

public:
    // The form, by object name.
    QVBoxLayout* cuttingLayout = nullptr;
    QLabel* cuttingSourceSummary = nullptr;
    QHBoxLayout* cuttingBodyLayout = nullptr;
    QGroupBox* cuttingLayersGroup = nullptr;
    QVBoxLayout* cuttingLayerListLayout = nullptr;
    QListView* layers = nullptr;
    QVBoxLayout* cuttingSettingsLayout = nullptr;
    QGroupBox* groupBox = nullptr;
    QGridLayout* groupBoxLayout = nullptr;
    QDoubleSpinBox* MainFieldStartX = nullptr;
    QDoubleSpinBox* MainFieldStartY = nullptr;
    QDoubleSpinBox* MainFieldWidth = nullptr;
    QDoubleSpinBox* MainFieldHeight = nullptr;
    QPushButton* resetWorkArea = nullptr;
    QPushButton* resetMinbox = nullptr;
    QGroupBox* cuttingGridGroup = nullptr;
    QGridLayout* cuttingGridGroupLayout = nullptr;
    QCheckBox* useMultiMainField = nullptr;
    QDoubleSpinBox* SubFieldWidth = nullptr;
    QDoubleSpinBox* SubFieldHeight = nullptr;
    QSpinBox* m_iMainFieldCountX = nullptr;
    QSpinBox* m_iMainFieldCountY = nullptr;
    QSpinBox* m_iSubFieldCountX = nullptr;
    QSpinBox* m_iSubFieldCountY = nullptr;
    QGroupBox* smallShapeGroup = nullptr;
    QGridLayout* smallShapeGroupLayout = nullptr;
    QDoubleSpinBox* DefaultDelta = nullptr;
    QDoubleSpinBox* SmallShapeThreshold = nullptr;
    QLabel* exposureLineWidthLabel = nullptr;
    QLabel* cuttingExecutionSummary = nullptr;
    QHBoxLayout* cuttingButtonsLayout = nullptr;
    QPushButton* advance = nullptr;
    QPushButton* cancel = nullptr;
    QPushButton* ok = nullptr;
};
