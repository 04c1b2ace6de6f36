/*
 * Carries one layout tab from index entry to teardown. The constructor turns the entry into view
 * state, document key and title, then either hosts the native canvas (canvasMode_ 0) or keeps a
 * message saying why the source is unavailable (canvasMode_ 1). The same mode later decides who
 * handles input and what gets repainted. The key is the tab's identity: rebinding or renaming
 * changes the fields first and then emits identityChanged with the old and new key. Teardown stops
 * the open and the canvas before the document they use is handed to a worker to be freed.
 */
#include "tabs/ShapeDrawDialog.h"

#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QFocusEvent>
#include <QMouseEvent>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>
#include <QtDebug>

#include <memory>
#include <optional>
#include <utility>

#include "display/DisplaySourceAvailability.h"
#include "exposure/EdbViewerDocument.h"
#include "sidecar/KLayoutSourceIdentityIndex.h"
#include "tabs/ShapeDialogOpenCoordinator.h"
#include "tabs/Ui_ShapeDrawDialog.h"
#include "utils/DefaultCellName.h"
#include "utils/FreeInBackground.h"

namespace {

// The length is passed along, so an empty string needs no special case and a text holding a zero
// byte is not cut short.
QString fromUtf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// An empty message from the availability check means the source can be shown, hence 0; any text
// means 1. Only the yes or no survives here, so the constructor asks again for the text.
int checkedMode(const DBIndexEntry& descriptor) {
    return checkDisplaySourceAvailable(fromUtf8(descriptor.sourceKind), fromUtf8(descriptor.sourcePath)).isEmpty() ? 0
                                                                                                                      : 1;
}

// The layer set of the descriptor when the caller passes none.
const Multilayers& layersOrEmpty(const Multilayers* layers) {
    // Static, because the function returns a reference that must outlive the call. The tab
    // initialises its own layers_ from it, so writing to layers_ never changes this shared empty
    // set.
    static const Multilayers empty;
    return layers != nullptr ? *layers : empty;
}

}  // namespace

// host_ is released through this instead of a plain delete, so the host's own rule about its
// thread holds wherever the pointer is reset.
void ShapeDrawDialog::HostDeleter::operator()(KLayoutPersistentCanvasHost* host) const {
    KLayoutPersistentCanvasHost::destroyOnGuiThread(host);
}

ShapeDrawDialog::ShapeDrawDialog(const DBIndexEntry& descriptor, Multilayers* layers, const QString& databaseName,
                                 const QString& tableName, QWidget* parent)
    : ShapeDrawDialog(descriptor, layers, databaseName, tableName, checkedMode(descriptor), parent) {}

// The ShapeEventDialog base receives the address of viewState_ before that member is constructed,
// so its constructor may keep the pointer but not read through it. viewState_ in turn points into
// layers_, which is why later layer changes are assigned into layers_ and not put in a new object.
ShapeDrawDialog::ShapeDrawDialog(const DBIndexEntry& descriptor, Multilayers* layers, const QString& databaseName,
                                 const QString& tableName, int mode, QWidget* parent)
    : QWidget(parent),
      ShapeEventDialog(&viewState_, parent),
      ui_(std::make_unique<Ui_ShapeDrawDialog>()),
      layers_(layersOrEmpty(layers)),
      viewState_(&layers_, &layers_.desc, databaseName, tableName),
      document_(defaultCellName()),
      databaseName_(databaseName),
      tableName_(tableName),
      documentKey_(computeDocumentKey(descriptor, databaseName, tableName)),
      title_(databaseName + ":" + tableName),
      canvasMode_(mode) {
    ui_->setupUi(this);
    ui_->hideSelectedOccurrenceButton->hide();
    ui_->showHiddenOccurrenceButton->hide();

    viewState_.bindSourceAndClearSelection(&document_);
    assignSourceToViewState(descriptor);
    // The work area and main field are taken from the entry only here; rebindSource leaves them as
    // they are.
    viewState_.useWorkArea = descriptor.useWorkArea;
    viewState_.mainFieldHeight = descriptor.MainFieldHeight;
    viewState_.mainFieldWidth = descriptor.MainFieldWidth;
    viewState_.mainFieldStartX = descriptor.MainFieldStartX;
    viewState_.mainFieldStartY = descriptor.MainFieldStartY;

    // Case and surrounding blanks do not matter, so " GDS " counts too, but an entry without a
    // Name is not treated as a GDS source.
    isGdsSource_ = viewState_.sourceKind.trimmed().compare(QLatin1String("gds"), Qt::CaseInsensitive) == 0 &&
                   !descriptor.Name.empty();

    if (canvasMode_ == 1) {
        sourceUnavailableMessage_ = checkDisplaySourceAvailable(viewState_.sourceKind, viewState_.sourcePath);
    } else if (canvasMode_ == 0) {
        // create may yield nothing; the tab then stays without a canvas, and later uses of host_
        // test it first.
        host_.reset(KLayoutPersistentCanvasHost::create());
        if (host_) {
            host_->setOwnerDialog(this);
            host_->bindDocument(&document_, nullptr, false);
            // The tab is the Qt parent while host_ holds ownership. Members are destroyed before
            // the QWidget base, so the deleter above gets the host before the base deletes its
            // remaining children.
            host_->setParent(this);
            auto* layout = new QVBoxLayout(this);
            layout->setContentsMargins(0, 0, 0, 0);
            layout->setSpacing(0);
            layout->addWidget(host_.get());
            host_->installEventFilter(this);
            host_->setFocusPolicy(Qt::StrongFocus);
            // Puts the canvas beneath its sibling widgets, so that it does not cover those setupUi
            // placed directly on the tab.
            host_->lower();
            connect(host_.get(), &KLayoutPersistentCanvasHost::firstVisiblePresent, this,
                    [this](quint64, quint64) { onFirstVisiblePresent(); });
        }
        ui_->editModeButton->setVisible(true);
        ui_->editModeButton->setEnabled(false);
        ui_->editModeButton->setToolTip(QStringLiteral("正在加载图形，完成后可编辑"));
        for (QPushButton* button : {ui_->saveEditButton, ui_->cancelEditButton, ui_->deleteEditShapeButton,
                                    ui_->insertCutResultButton}) {
            button->hide();
        }
        for (QPushButton* button : {ui_->hideSelectedOccurrenceButton, ui_->showHiddenOccurrenceButton}) {
            button->hide();
            button->setEnabled(false);
            button->setToolTip(QStringLiteral("P6 Candidate B visibility is pending acceptance"));
        }
    }

    // Owned as a Qt child: the tab's destructor only cancels it, and the base class deletes it
    // afterwards, which is when its pool is waited for.
    coordinator_ = new ShapeDialogOpenCoordinator(this);

    setFocusPolicy(Qt::StrongFocus);
    setWindowTitle(title_);
    setAttribute(Qt::WA_MouseTracking, true);
    // The tab filters its own events as well as the host's; eventFilter acts on them only in mode
    // 1.
    installEventFilter(this);

    connect(this, &ShapeDrawDialog::displayDocumentChanged, this,
            [this] { emit activated(this, DrawDailogUIOperatedEventType::ViewChanged); });
    connectEditButtons();
    // This handler deletes no shape; a click only leaves the text in a property.
    connect(ui_->deleteEditShapeButton, &QPushButton::clicked, this,
            [this] { setProperty("persistentDeleteBlockedStage", QStringLiteral("删除功能暂未开放")); });
    connect(ui_->gdsIngestActionButton, &QPushButton::clicked, this, &ShapeDrawDialog::onGdsIngestActionClicked);

    updateEditButtons();
}

ShapeDrawDialog::~ShapeDrawDialog() {
    // Sent first, while the members are still intact for a listener that reads them.
    emit aboutToBeDestroyed(this);
    // Raises the cancel flag without waiting, so a running task can wind down during the steps
    // below.
    if (coordinator_ != nullptr) coordinator_->cancel();
    // The host was bound to the address of document_, so it must stop before the document is moved
    // away.
    if (host_) host_->shutdown();
    // Deleting these objects ends their connections, so no late signal from them reaches a tab
    // that is half torn down.
    delete sourceWatch_;
    sourceWatch_ = nullptr;
    delete sourceWatchSettle_;
    sourceWatchSettle_ = nullptr;
    ui_.reset();
    edbViewerDocument_.reset();
    publishedSnapshot_.reset();
    // The document, its checkpoint and its identity index may hold a million
    // shapes each: they are freed on a worker, not while the tab closes, and
    // hold nothing but memory, which the end of the process does not wait
    // for (退出 right after a tab closed).
    struct Away {
        DisplayDocument document;
        std::optional<::DocumentCheckpoint> checkpoint;
        std::shared_ptr<const KLayoutSourceIdentityIndex> index;
    };
    auto away = std::make_shared<Away>();
    away->document = std::move(document_);
    away->checkpoint = std::move(documentCheckpoint_);
    // A moved-from optional still counts as holding a value, so it is emptied explicitly.
    documentCheckpoint_.reset();
    away->index = std::move(documentIdentityIndex_);
    freeMemoryInBackground(std::move(away));
}

QString ShapeDrawDialog::computeDocumentKey(const DBIndexEntry& descriptor, const QString& databaseName,
                                            const QString& tableName) {
    const QString kind = fromUtf8(descriptor.sourceKind);
    const QString path = fromUtf8(descriptor.sourcePath);
    // The canonical path resolves links, so two routes to one file give one key. It is empty for a
    // file that does not exist, and the absolute path then stands in.
    QString normalizedPath = QFileInfo(path).canonicalFilePath();
    if (normalizedPath.isEmpty()) normalizedPath = QFileInfo(path).absoluteFilePath();
    // Each key is substituted in one pass: a path holding "%1" or "%2" must
    // stay as it is.
    if (kind == QLatin1String("edb")) return QStringLiteral("edb:") + normalizedPath;
    // Two databases made from one file are two layouts: a GDS tab is keyed by
    // its database too, or opening one would find the other "already open".
    if (kind == QLatin1String("gds") && !normalizedPath.isEmpty()) {
        // The table name is no part of this key, so renaming the table leaves a GDS tab's key
        // unchanged.
        return QStringLiteral("gds:%1:%2:%3").arg(normalizedPath, fromUtf8(descriptor.sourceCellName), databaseName);
    }
    if (kind == QLatin1String("cif") && !normalizedPath.isEmpty()) {
        return QStringLiteral("cif:%1:%2:%3").arg(normalizedPath, databaseName, tableName);
    }
    // Also reached by a gds or cif entry whose path came out empty, so such a tab is told apart by
    // database, table and type alone.
    return QStringLiteral("db:%1:%2:%3").arg(databaseName, tableName, QLatin1String(typeText(descriptor.desc.mType)));
}

// Points the open tab at another index record without reading the document again here. Everything
// is in place before identityChanged goes out, so a listener can find the tab by its old key and
// read the new values from it.
void ShapeDrawDialog::rebindSource(const DBIndexEntry& descriptor, const QString& databaseName,
                                   const QString& tableName) {
    const QString oldKey = documentKey_;
    databaseName_ = databaseName;
    tableName_ = tableName;
    documentKey_ = computeDocumentKey(descriptor, databaseName, tableName);
    title_ = databaseName + ":" + tableName;

    viewState_.databaseName = databaseName;
    viewState_.tableName = tableName;
    assignSourceToViewState(descriptor);
    // The record's layers, as a tab opened from its row holds them: a
    // preview names its layer tables after the top cell, while the published
    // database may name them otherwise, and a cut reads its tables, and a
    // layer edit writes the index's record, from these.
    layers_.desc = descriptor.desc;

    // Read back from the view state, so assignSourceToViewState must have run before.
    reingestSourcePath_ = viewState_.sourcePath;
    setWindowTitle(title_);
    armSourceWatch();
    updateIngestActionButton();
    emit identityChanged(oldKey, documentKey_);
}

void ShapeDrawDialog::followLayerSetRename(const QString& newName) {
    if (newName.isEmpty() || newName == tableName_) return;
    const QString oldName = tableName_;
    const QString oldKey = documentKey_;
    // The key's other parts (kind, source, cell, type) are the tab's own.
    const DBIndexEntry source = exportSourceDescriptor();
    // Tested while the old name still stands: only a key that the rule reproduces is derived
    // again, any other key is kept. The title is treated alike: "db1:top" becomes "db1:top2",
    // while a title of another form stays.
    const bool keyedByOwnRule = computeDocumentKey(source, databaseName_, oldName) == oldKey;
    const bool ownTitle = title_ != databaseName_ + QLatin1Char(':') + oldName;

    tableName_ = newName;
    viewState_.tableName = newName;
    if (keyedByOwnRule) documentKey_ = computeDocumentKey(source, databaseName_, newName);
    if (!ownTitle) {
        title_ = databaseName_ + QLatin1Char(':') + newName;
        setWindowTitle(title_);
    }
    // A refresh still to be retried binds the tab to this row again.
    if (publishedSnapshot_ && publishedSnapshot_->databaseName == databaseName_ &&
        publishedSnapshot_->baseName == oldName) {
        publishedSnapshot_->baseName = newName;
        publishedSnapshot_->entry.baseName = newName.toStdString();
    }
    // Emitted even when both keys are equal, as for a GDS tab, since the table name has changed
    // all the same.
    emit identityChanged(oldKey, documentKey_);
}

void ShapeDrawDialog::assignSourceToViewState(const DBIndexEntry& descriptor) {
    viewState_.sourceKind = fromUtf8(descriptor.sourceKind);
    viewState_.sourcePath = fromUtf8(descriptor.sourcePath);
    viewState_.sourceCellName = fromUtf8(descriptor.sourceCellName);
    // This is the entry's own table name, kept apart from viewState_.tableName, which holds the
    // name the tab goes by.
    viewState_.sourceTableName = fromUtf8(descriptor.tableName);
    viewState_.layer = descriptor.layer;
    viewState_.coordinateUnitPm = descriptor.coordinateUnitPm;
}

void ShapeDrawDialog::setNativePreview(bool nativePreview, const NativeLayoutSummary& baseline) {
    nativePreview_ = nativePreview;
    nativeBaselineProjection_ = baseline;
}

std::uint64_t ShapeDrawDialog::currentGeneration() const {
    // Every start raises the generation from 0 before using it, so the 0 given without a
    // coordinator matches no started open.
    return coordinator_ != nullptr ? coordinator_->currentGeneration() : 0;
}

CanvasOwnerMainField ShapeDrawDialog::mainField() const {
    return {viewState_.mainFieldStartX, viewState_.mainFieldStartY, viewState_.mainFieldWidth,
            viewState_.mainFieldHeight};
}

std::vector<SelectedShapeRecord> ShapeDrawDialog::selectedShapesSnapshot() const {
    return viewState_.selectedShapesSnapshot();
}

void ShapeDrawDialog::emitPersistentOpenReadyIfComplete() {
    // tryMarkReady decides whether the signal is due, so each step of the open may call this
    // without knowing which one comes last.
    if (openReadiness_.tryMarkReady()) emit persistentOpenReady();
}

void ShapeDrawDialog::onFirstVisiblePresent() {
    openReadiness_.firstFramePresented = true;
    emitPersistentOpenReadyIfComplete();
    // The canvas may report a present again, but firstFrameReady goes out once per tab, after
    // persistentOpenReady if that became due on the same frame.
    if (!firstFrameEmitted_) {
        firstFrameEmitted_ = true;
        emit firstFrameReady();
    }
}

void ShapeDrawDialog::ToUpdate() {
    // With no bound source nothing is refreshed, not even the edit buttons.
    if (viewState_.boundSource() == nullptr) return;
    updateEditButtons();
    if (canvasMode_ == 0) {
        if (host_) {
            host_->refreshOverlay();
            host_->update();
        }
    } else {
        update();
    }
}

bool ShapeDrawDialog::eventFilter(QObject* watched, QEvent* event) {
    // In mode 0 the native canvas deals with its own input, so events pass through untouched.
    if (canvasMode_ != 1) return QWidget::eventFilter(watched, event);
    // False lets an event go on to its normal handler; true, returned below, consumes it.
    if (!handleEvent(this, event)) return false;
    emit activated(this, DrawDailogUIOperatedEventType::ViewChanged);
    // The type is tested before the cast, as only a mouse event may be read as one. A left release
    // can end a selection, so it is announced in addition to the view change, but not while the
    // magnifier is active.
    if (event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton && !viewState_.isMagnifierActive()) {
        emit activated(this, DrawDailogUIOperatedEventType::SelectionChanged);
    }
    ToUpdate();
    return true;
}

void ShapeDrawDialog::focusInEvent(QFocusEvent* event) {
    qDebug() << "Widget 获得焦点";
    // Files may have changed while the user was elsewhere, so they are checked before listeners
    // hear that the tab has focus.
    recheckSourceFiles();
    emit activated(this, DrawDailogUIOperatedEventType::FocusGained);
    QWidget::focusInEvent(event);
}

void ShapeDrawDialog::focusOutEvent(QFocusEvent* event) {
    qDebug() << "Widget 失去焦点";
    QWidget::focusOutEvent(event);
}
