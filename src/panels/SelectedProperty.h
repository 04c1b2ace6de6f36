#pragma once

// The selected-shape property panel: the shapes selected on the active tab,
// one of them in an editable form (dose, line width, centre, radii, angles,
// outline points) saved through the tab registry in one transaction; the Cell
// and layer scope lists; find by ID (SelectedPropertyFind.cpp); one dose for
// a multi-selection, a Cell or a layer (SelectedPropertyBatch.cpp). The form
// and its save are in SelectedPropertyForm.cpp.
//
// GUI thread only. The loading flag, not a lock, keeps the panel from
// re-entering itself: a save updates the tabs, and the refreshes that
// triggers find the flag set and return. Saves write on a worker while the
// panel waits in a local event loop (runSave). On a large document the rows
// of the selection are resolved on a worker (finding a GDS shape's row reads
// every source row of its cell) and shown when it answers, if the tab, its
// database and its selection are still the ones it resolved; otherwise the
// panel refreshes again. Which rows a batch dose save would refuse is read
// on a worker as soon as a database is shown and again after each change of
// its file; until it answers, the Cell menu's dose entry says the check runs
// and the Cell and layer batches wait for it, unless the first rows of their
// scope, read one by one, refuse it already. What a find needs of the tab's
// shapes is made on a worker from then on too, and a find waits for it. A check nobody waits for
// stops within a few rows: when another database's is asked for, when no
// tab shows its database any more, when the user cancels the wait for it,
// and when the panel goes. The other database reads are
// read-only and synchronous. The panel never keeps a tab beyond a guarded
// pointer.

#include <QEventLoop>
#include <QFuture>
#include <QFutureWatcher>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "display/ShapeProperties.h"
#include "tabs/ShapeInstanceRow.h"

class LayoutTabRegistry;
class ShapeDrawDialog;
class QComboBox;
class QLabel;
class QProgressBar;
class ShapePropertySaveJob;
struct ShapePropertyEdit;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTableWidget;
class QThreadPool;
class SelectedListModel;

class SelectedProperty : public QWidget {
    Q_OBJECT

public:
    explicit SelectedProperty(LayoutTabRegistry* registry, QWidget* parent = nullptr);
    ~SelectedProperty() override;

    // Rebuilds the panel from the active tab; while the form is dirty it only
    // repeats that edits are pending.
    void refreshFromActiveTab();
    // Validates the form and saves it; false keeps the form and its edits.
    bool saveEdits();
    // True when the caller may leave the shape in the form (asks when dirty).
    bool confirmLeave();
    // Presets the scope lists for a batch dose change; layer -1 for none.
    void prepareBatchDose(const QString& cellName, int layer);
    // Why a batch dose of that Cell cannot be prepared on the active tab
    // (no database yet, an empty Cell, no shape table of the Cell's own, or
    // rows the save would refuse; or that the check of those rows is still
    // running); empty when it can.
    QString cellDoseRefusal(const QString& cellName);
    // Fills the form with one record; the form is clean afterwards.
    void showShape(const ShapeProperties& record);

    // Batch dose (SelectedPropertyBatch.cpp) and find by ID
    // (SelectedPropertyFind.cpp).
    // Table names of the catalog inside the scope lists; mode 1 ignores the
    // layer list.
    std::vector<std::string> scopeTables(int mode) const;
    // 0 find, +1 next larger id, -1 next smaller id.
    void findShapeById(int direction);
    // 0 the multi-selection, 1 the chosen Cell, 2 the chosen layer.
    void applyBatchDose(int mode);
    // Whether the check of the rows the save would refuse is still running
    // for the active tab's database as its file now is (one is started when
    // none runs); false when there is nothing to check.
    bool batchDoseCheckPending();
    // Waits until no panel's check runs any more in this process, msecs at
    // most (-1: for as long as it takes), as the process does before it
    // ends; false when one still runs.
    static bool waitForMirrorChecks(int msecs);

    // From this many shapes in the tab's document the selection's rows are
    // resolved on a worker (tests change it; 0 always, SIZE_MAX never).
    static void setResolveOnWorkerFrom(std::size_t shapes);
    static std::size_t resolveOnWorkerFrom();
    // Below that many shapes, the rows of a GDS layout's selection are still
    // resolved on a worker while the keys of its database are not known and
    // its file holds at least this many bytes (never with SIZE_MAX shapes);
    // answers the bound before (tests change it).
    static std::int64_t setKeylessOnWorkerFrom(std::int64_t bytes);
    // The selection's rows are being resolved on a worker: the list and the
    // form stay empty until they are shown.
    bool isResolving() const { return resolving_ != nullptr; }
    // The keys of the shown database's shape sources are being read (on a
    // worker, from the start of its tab's open, or once the database is
    // shown and again after each change of its file); until they are, a
    // shape's row is found by reading every source row of its cell.
    bool isReadingShapeKeys() const { return keysReading_; }

    bool isDirty() const { return dirty_; }
    // A save or a batch's read of its targets runs on a worker.
    bool isBusy() const { return busy_; }
    const std::optional<ShapeProperties>& currentShape() const { return current_; }

    // What a refresh reads of the database for the selection: made on the
    // GUI thread or on a worker, shown on the GUI thread.
    struct Resolution;

public slots:
    void currentTextChanged(const QString& text);

private:
    struct MirrorCheck;  // SelectedPropertyBatch.cpp
    // Asks for the keys of path as the file now is: read at normal priority
    // from here on unless they are known.
    void readShapeKeys(const QString& path);
    // The keys of path when they were read from the file as it now is.
    std::shared_ptr<const ShapeSourceKeys> currentShapeKeys(const QString& path) const;
    void showPreviewSelection(ShapeDrawDialog* tab);
    // Shows what resolution read, as the refresh's last steps.
    void showResolution(Resolution& resolution, ShapeDrawDialog* active);
    // A worker's answer: shown when it is the newest and still current.
    void takeResolution(const std::shared_ptr<Resolution>& resolution);
    void addPropertyRow(const QString& key, const QString& label, const QString& value, bool editable);
    QString shapeTypeDisplayName(const ShapeProperties& record) const;
    // The Cell the form names for a record: the one the list names for it.
    QString shownCellName(const ShapeProperties& record) const;
    void applyGeometryDetailsVisibility();
    void markDirty();
    void setStatus(const QString& text);
    // The text of a row's value cell; empty when the row is absent.
    QString rowText(const QString& key) const;
    bool rowEditable(const QString& key) const;
    void clearForm();
    // Saves through the registry with the database work on a worker: the
    // panel shows the percentage and "取消" and keeps its event loop turning
    // until the save has ended; true when it committed. The panel's entry
    // points do nothing meanwhile. False without a message when the panel
    // was destroyed while it waited.
    bool runSave(const QString& path, std::vector<ShapePropertyEdit> edits, QString& error);
    // Runs work on a worker the same way: work gets the cancel flag ("取消"
    // raises it) and a reporter of the percentage (callable on the worker).
    // False when the panel was destroyed meanwhile (work has ended then).
    using BusyWork = std::function<void(const std::atomic<bool>& cancelled, const std::function<void(int)>& report)>;
    bool runBusy(const BusyWork& work);
    // Shows the percentage and "取消" and turns a local event loop until
    // loop is quit; false when the panel was destroyed meanwhile.
    bool waitBusy(QEventLoop& loop);
    // Waits the same way until ready() holds, showing how far tab got with
    // what a find needs (SelectedPropertyFind.cpp); false when the wait was
    // cancelled (what it waited for stops then), tab is no longer the
    // active tab, or the panel was destroyed.
    bool awaitShapeLookup(ShapeDrawDialog* tab, const std::function<bool()>& ready);
    // The source tables of catalog (the catalog of path) whose rows the
    // save's dose mirror would refuse, each with its refusal; nullopt while
    // they are read for the file as it now is (the read is started then,
    // unless ask is Background and the user cancelled the wait for that
    // read). Nothing refused when the database could not be read (the save
    // then says why).
    enum class MirrorAsk { Asked, Background };
    std::optional<std::map<std::string, QString>> mirrorRefusals(const QString& path,
                                                                 const std::vector<GraphCatalogEntry>& catalog,
                                                                 MirrorAsk ask = MirrorAsk::Asked);
    // The same, waiting for the read with "取消" shown; nullopt, with the
    // status set, when the wait was cancelled (the read then stops) or the
    // active tab left path, and when the panel was destroyed meanwhile.
    std::optional<std::map<std::string, QString>> awaitMirrorRefusals(const QString& path,
                                                                      const std::vector<GraphCatalogEntry>& catalog);
    // The refusal of the first of tables (source tables, in scope order)
    // found among their first rows, read on a worker while the panel
    // waits as for the whole check: an inner nullopt when those rows leave
    // it open; nullopt, with the status set as the whole wait sets it,
    // when the wait was cancelled or the active tab left, and when the
    // panel was destroyed meanwhile.
    std::optional<std::optional<std::pair<std::string, QString>>> awaitEarlyMirrorRefusal(
        const QString& path, std::vector<std::string> tables);
    // Starts a check of path; the one running before is stopped and not
    // waited for.
    void startMirrorCheck(const QString& path, std::set<std::string> tables);
    // A check's end, on the GUI thread: kept when it is the newest and read
    // the file as it still is.
    void takeMirrorCheck(const std::shared_ptr<MirrorCheck>& check);
    // Starts the check asked for while a save held the file, or the active
    // tab's.
    void resumeMirrorCheck();
    // Raises the check's stop; it ends within a few rows, unwaited.
    void stopMirrorCheck(std::shared_ptr<MirrorCheck> check);
    // Stops the checks of databases that no live tab shows (asks the
    // registry: not from where it may be held).
    void stopUnshownMirrorChecks();
    // The same, from the event loop.
    void lookAtUnshownMirrorChecks();
    bool databaseShown(const QString& path) const;
    // Looks again at the checks when the tab is destroyed.
    void watchTab(ShapeDrawDialog* tab);
    // The user gave up waiting for path's check: it stops, and is not read
    // again for the file as it now is until asked for.
    void declineMirrorCheck(const QString& path);
    // Stops every check and waits until each has ended (a few rows each).
    void endMirrorChecks();
    // A database that holds GDSShapeSources stores GDS doses (0..65535).
    double maximumDose() const { return gdsBacked_ ? 65535.0 : 100.0; }

    LayoutTabRegistry* registry_ = nullptr;
    QPointer<ShapeDrawDialog> tab_;
    QString databasePath_;
    // The path whose catalog was read successfully: the scope lists are kept
    // only while the tab stays on it.
    QString catalogPath_;
    std::vector<GraphCatalogEntry> catalog_;
    // The refusal checks (SelectedPropertyBatch.cpp): the newest runs on the
    // pool; one asked for before it was stopped when this one began and
    // ends on its own within a few rows (the panel waits for those only
    // when it goes). After one that gave way to a save, the next of that
    // file waits a moment (the save refuses checks until it ends).
    std::shared_ptr<MirrorCheck> mirrorRunning_;
    std::vector<std::shared_ptr<MirrorCheck>> mirrorStopping_;
    std::shared_ptr<const MirrorCheck> mirrorKnown_;  // the newest current answer
    std::optional<std::pair<QString, std::set<std::string>>> mirrorNext_;
    QTimer mirrorRetry_;
    // The file (path, state) whose check the user cancelled.
    std::optional<std::pair<QString, QString>> mirrorDeclined_;
    std::vector<QPointer<ShapeDrawDialog>> mirrorTabs_;  // watched for their end
    QPointer<QEventLoop> mirrorWait_;  // awaitMirrorRefusals's, quit at each answer
    bool mirrorWaitCancelled_ = false;
    std::vector<ShapeInstanceRow> entries_;
    std::vector<ShapeProperties> previewRecords_;
    std::optional<ShapeProperties> current_;
    std::map<QString, int> rowKeys_;
    // The angle texts as the form showed them; an untouched angle keeps its
    // stored value exactly.
    std::map<QString, QString> shownAngles_;
    bool loading_ = false;
    bool dirty_ = false;
    bool pointsEditable_ = false;
    bool gdsBacked_ = false;

    QComboBox* cellScope_ = nullptr;
    QComboBox* layerScope_ = nullptr;
    QLineEdit* searchId_ = nullptr;
    QPushButton* find_ = nullptr;
    QPushButton* previous_ = nullptr;
    QPushButton* next_ = nullptr;
    QComboBox* selectedList_ = nullptr;
    SelectedListModel* listModel_ = nullptr;
    QTableWidget* table_ = nullptr;
    QPushButton* geometryDetails_ = nullptr;
    QLabel* pointsLabel_ = nullptr;
    QPlainTextEdit* points_ = nullptr;
    QPushButton* save_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QLineEdit* batchDose_ = nullptr;
    QPushButton* batchSelection_ = nullptr;
    QPushButton* batchCell_ = nullptr;
    QPushButton* batchLayer_ = nullptr;
    QLabel* status_ = nullptr;
    QProgressBar* saveProgress_ = nullptr;
    QPushButton* saveCancel_ = nullptr;
    bool busy_ = false;
    std::shared_ptr<ShapePropertySaveJob> saveJob_;
    std::shared_ptr<std::atomic<bool>> busyCancel_;
    QFuture<void> busyWork_;
    QPointer<QEventLoop> busyLoop_;
    // The newest resolution on the worker; the status a caller set since it
    // started (it outlasts the resolution's own, as after a synchronous
    // refresh).
    std::shared_ptr<Resolution> resolving_;
    std::optional<QString> laterStatus_;
    std::unique_ptr<QThreadPool> resolvePool_;
    // The shape source keys of the shown database: the newest read, and the
    // read now running (one at a time, on a pool of its own so that a
    // resolution never waits behind it).
    QString keysPath_;  // whose keys were asked for last
    bool keysReading_ = false;
};
