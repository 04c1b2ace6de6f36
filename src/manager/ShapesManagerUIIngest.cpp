// Starting the ingest of a parsed task: the target database name of an EBW or
// CIF file, the confirmation of a re-ingest, the retry of a failed or
// cancelled task from its parsed data, and the re-ingest of a published GDS
// tab. GUI thread only.
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "import/GdsImportCoordinator.h"
#include "import/GdsImportProgressDialog.h"
#include "manager/GdsDatabaseListModel.h"
#include "manager/ShapesManagerUI.h"
#include "tabs/ShapeDrawDialog.h"
#include "utils/DataPaths.h"

// Takes a parsed task to a running ingest once its target database is settled with the user.
// startIngestForTask chooses the path by task state: a failed or cancelled import is first turned
// into a new task, a re-ingest gets a yes/no question, and an import goes through
// confirmImportTargetDatabase, which offers a name dialog or asks about replacing files. The task
// id is the key shared by the tab, document, reserved-key and ticket maps, so they must move
// together when a retry changes it. The dialogs run their own event loops, so state read before
// one may be stale after it.
bool ShapesManagerUI::startIngestForTask(const QString& taskId) {
    if (importCoordinator == nullptr) return false;
    const std::optional<GdsImportTaskSnapshot> snapshot = importCoordinator->taskSnapshot(taskId);
    if (!snapshot) return false;
    const GdsImportTaskState state = snapshot->state;

    // A failed or cancelled re-ingest does not enter this branch. It falls through to the Parsed
    // check below and is refused there.
    if ((state == GdsImportTaskState::Failed || state == GdsImportTaskState::Cancelled) && !snapshot->reingest) {
        // Held as a QPointer because the confirmation below runs an event loop in which the tab
        // can be closed. A retry needs the preview tab, so without one nothing is started.
        const QPointer<ShapeDrawDialog> tab = importPreviewTabs.value(taskId);
        if (tab.isNull()) return false;
        // The retry gets an id of its own. An empty id means the coordinator refused, and the maps
        // then still hold their entries under the old id.
        const QString newId = importCoordinator->retryFromPreparedTask(taskId);
        if (newId.isEmpty()) {
            tab->setGdsIngestState(taskId, 4);
            showStatusMessage(QStringLiteral("已解析数据不可安全重试，请关闭预览后重新导入"), 3000);
            return false;
        }
        // The entries move to the new id before the confirmation opens, because
        // confirmGdsTargetReplacement and reenableDeclinedIngest look the tab up by the id they
        // are given. Under the old id the task's own preview would count as a foreign tab blocking
        // the replacement.
        importPreviewTabs.remove(taskId);
        importPreviewTabs.insert(newId, tab);
        if (reingestDocuments.contains(taskId)) reingestDocuments.insert(newId, reingestDocuments.take(taskId));
        if (reservedPreviewKeys.contains(taskId)) reservedPreviewKeys.insert(newId, reservedPreviewKeys.take(taskId));
        if (promotionTickets.contains(taskId)) promotionTickets.insert(newId, promotionTickets.take(taskId));
        // The persisting marks are dropped rather than moved, since the new task has not begun to
        // write anything.
        persistingRowsShown.remove(taskId);
        persistingTasks.remove(taskId);
        listModel->removeImportTaskRow(taskId);
        tab->setGdsIngestState(newId, 1);
        // The id is captured by value, so a handler bound to the old id could not find the moved
        // entries. This one cleans up under the new id.
        connect(tab, &QObject::destroyed, this, [this, newId] { onImportPreviewTabDestroyed(newId); });
        if (!confirmImportTargetDatabase(newId)) return false;
        const bool started = importCoordinator != nullptr && importCoordinator->startIngest(newId);
        // Both pointers are tested again because the confirmation and the start may have outlived
        // them. The tab is set here only when the new task is gone or is not itself in the Failed
        // state.
        if (!started && importCoordinator != nullptr && !tab.isNull()) {
            const std::optional<GdsImportTaskSnapshot> now = importCoordinator->taskSnapshot(newId);
            if (!now || now->state != GdsImportTaskState::Failed) tab->setGdsIngestState(newId, 4);
        }
        return started;
    }

    if (state != GdsImportTaskState::Parsed) return false;
    if (snapshot->reingest) {
        // No is the default button, so pressing Enter by habit does not replace the database.
        const QMessageBox::StandardButton answer = QMessageBox::question(
            this, QStringLiteral("确认重新入库"),
            QStringLiteral("重新入库将替换该 GDS 对应的正式数据库，失败时保留旧数据。是否继续？"),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        if (importCoordinator == nullptr) return false;
        // Declining a re-ingest cancels its task, while declining an import leaves it parsed so
        // that it can be started later.
        if (answer != QMessageBox::Yes) {
            importCoordinator->requestCancel(taskId);
            return false;
        }
        return importCoordinator->startIngest(taskId);
    }
    if (!confirmImportTargetDatabase(taskId)) return false;
    return importCoordinator != nullptr && importCoordinator->startIngest(taskId);
}

// Returns true once the target is settled and the caller may start the ingest. False covers a
// missing task as well as a user who backed out, so callers simply stop.
bool ShapesManagerUI::confirmImportTargetDatabase(const QString& taskId) {
    if (importCoordinator == nullptr) return false;
    const std::optional<GdsImportTaskSnapshot> snapshot = importCoordinator->taskSnapshot(taskId);
    if (!snapshot) return false;
    const QString suffix = QFileInfo(snapshot->sourcePath).suffix().toLower();
    // The suffix is compared in lower case, so "a.CIF" gets the name dialog just like "a.cif".
    // Other files keep their target names unless one of them already exists on disk.
    if (suffix != QLatin1String("ebw") && suffix != QLatin1String("cif")) return confirmGdsTargetReplacement(taskId);
    // The dialog edits a single name, so a task with no target or with several cannot be confirmed
    // here.
    if (snapshot->targetNames.size() != 1) return false;

    // The dialog lives on the stack and owns its child widgets. The handlers below capture it and
    // the widgets directly, which holds because exec() returns before any of them is destroyed.
    QDialog dialog(this);
    dialog.setObjectName(QStringLiteral("ImportTargetDatabaseDialog"));
    dialog.setWindowTitle(QStringLiteral("确认入库"));
    auto* layout = new QVBoxLayout(&dialog);
    layout->addWidget(new QLabel(QStringLiteral("目标数据库名（自动添加 .db，源文件名保持不变）："), &dialog));
    auto* nameEdit = new QLineEdit(snapshot->targetNames.front(), &dialog);
    nameEdit->setObjectName(QStringLiteral("ImportTargetDatabaseName"));
    layout->addWidget(nameEdit);
    auto* status = new QLabel(&dialog);
    status->setObjectName(QStringLiteral("ImportTargetDatabaseStatus"));
    // Plain text keeps a name or path containing "<" or "&" from being read as markup.
    status->setTextFormat(Qt::PlainText);
    status->setWordWrap(true);
    status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(status);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    QPushButton* ok = buttons->button(QDialogButtonBox::Ok);
    ok->setText(QStringLiteral("开始入库"));
    layout->addWidget(buttons);

    connect(nameEdit, &QLineEdit::textChanged, &dialog,
            [this, taskId, nameEdit, status, ok] { showTargetNamePreview(taskId, nameEdit, status, ok); });
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    // Ok is not wired straight to accept(), because the coordinator decides on the name at this
    // moment and may refuse one that passed the preview. On refusal the dialog stays open with the
    // reason, and Ok stays disabled until an edit runs the preview again.
    connect(buttons, &QDialogButtonBox::accepted, &dialog, [this, taskId, &dialog, nameEdit, status, ok] {
        QString error;
        if (importCoordinator != nullptr && importCoordinator->confirmTargetDatabaseName(taskId, nameEdit->text(), error)) {
            dialog.accept();
            return;
        }
        status->setText(importCoordinator != nullptr ? error : QStringLiteral("导入任务不可用"));
        ok->setEnabled(false);
    });
    // The initial text was set before the signal was connected, so the first check has to be
    // called by hand.
    showTargetNamePreview(taskId, nameEdit, status, ok);
    dialog.resize(540, dialog.sizeHint().height());
    nameEdit->selectAll();
    if (dialog.exec() == QDialog::Accepted) return true;
    reenableDeclinedIngest(taskId);
    return false;
}

// Gives the start controls back to the preview tab and the progress dialog after a declined
// confirmation. It acts only while the task is still Parsed with no ingest requested, so a task
// that moved on while the dialog was open keeps its controls as they are.
void ShapesManagerUI::reenableDeclinedIngest(const QString& taskId) {
    if (importCoordinator == nullptr) return;
    const std::optional<GdsImportTaskSnapshot> now = importCoordinator->taskSnapshot(taskId);
    if (now && now->state == GdsImportTaskState::Parsed && !now->ingestRequested) {
        if (ShapeDrawDialog* tab = importPreviewTabs.value(taskId).data()) tab->clearIngestRequestPending();
        if (GdsImportProgressDialog* progress = importProgressDialogs.value(taskId).data()) {
            progress->reenableStartIngest(*now);
        }
    }
}

// The caller must have checked importCoordinator, which is used here at once. Returns true without
// asking when no target exists, or when the user chose to replace or had a new name accepted.
bool ShapesManagerUI::confirmGdsTargetReplacement(const QString& taskId) {
    const std::optional<GdsImportTaskSnapshot> snapshot = importCoordinator->taskSnapshot(taskId);
    if (!snapshot) return false;
    const QDir root(QString::fromStdString(programDirectory()));
    QStringList existing;
    QStringList shown;
    // A tab on a database the import would replace would go on drawing the
    // old layout: as for a deletion, the replacement waits for its close.
    const ShapeDrawDialog* own = importPreviewTabs.value(taskId).data();
    for (const QString& name : snapshot->targetNames) {
        const QFileInfo file(root.filePath(QStringLiteral("db/") + name + QStringLiteral(".db")));
        // exists() follows links and is false for a broken one, so isSymLink() is asked too. A
        // dangling link thus also counts as a taken name.
        if (!file.exists() && !file.isSymLink()) continue;
        existing << QDir::toNativeSeparators(file.filePath());
        if (anyTabOnDatabase(name, window(), [own](const ShapeDrawDialog& tab) { return &tab != own; })) shown << name;
    }
    if (existing.isEmpty()) return true;

    // A database may hold dose and geometry edits made since its import:
    // nothing replaces it unless the user says so, and the default does not.
    QMessageBox box(QMessageBox::Question, QStringLiteral("数据库已存在"),
                    QStringLiteral("入库目标数据库已存在，其中可能有修改过的剂量和几何：\n%1\n\n"
                                   "替换将用本次导入覆盖它；也可以使用新名称另建数据库。")
                        .arg(existing.join(QLatin1Char('\n'))),
                    QMessageBox::NoButton, this);
    box.setObjectName(QStringLiteral("ImportTargetExistsBox"));
    box.setTextFormat(Qt::PlainText);
    QPushButton* replace = box.addButton(QStringLiteral("替换已有数据库"), QMessageBox::DestructiveRole);
    if (!shown.isEmpty()) {
        // The separator closes one quote and opens the next: names a and b come out as “a”“b”
        // inside the outer quotes.
        const QString reason = QStringLiteral("数据库“%1”已在页面中打开：请先关闭该页面再替换，或使用新名称。")
                                   .arg(shown.join(QStringLiteral("”“")));
        box.setText(box.text() + QStringLiteral("\n\n") + reason);
        replace->setEnabled(false);
        replace->setToolTip(reason);
    }
    QPushButton* rename = box.addButton(QStringLiteral("使用新名称…"), QMessageBox::ActionRole);
    QPushButton* cancel = box.addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
    // The cancel button answers both Enter and Escape, so neither key replaces a database.
    box.setDefaultButton(cancel);
    box.setEscapeButton(cancel);
    box.exec();
    if (importCoordinator == nullptr) return false;
    if (box.clickedButton() == replace) return true;
    if (box.clickedButton() == rename) {
        const QString base = QFileInfo(snapshot->sourcePath).completeBaseName();
        QString proposal = base;
        // An empty validation result means the name can be used. For chip.gds with chip and chip_2
        // refused, the loop proposes chip_3. It stops at the suffix _999 without checking that
        // one, since the confirmation below judges the final name anyway.
        for (int n = 2; n < 1000 && !importCoordinator->validateGdsDatabaseStem(taskId, proposal).isEmpty(); ++n) {
            proposal = base + QLatin1Char('_') + QString::number(n);
        }
        QString label = QStringLiteral("新数据库名（自动添加 .db）：");
        // Asks again until a name is accepted or the user cancels. A refused name is offered again
        // for editing, with the reason placed above the prompt.
        while (true) {
            bool ok = false;
            const QString stem =
                QInputDialog::getText(this, QStringLiteral("使用新名称"), label, QLineEdit::Normal, proposal, &ok);
            if (!ok || importCoordinator == nullptr) break;
            QString error;
            if (importCoordinator->confirmGdsDatabaseStem(taskId, stem, error)) return true;
            label = error + QStringLiteral("\n新数据库名（自动添加 .db）：");
            proposal = stem;
        }
    }
    reenableDeclinedIngest(taskId);
    return false;
}

// Runs on each edit and ties Ok to the validation result: an empty error shows the path to be
// created, so "chip" gives db/chip.db under the program directory, and any error text disables the
// button.
void ShapesManagerUI::showTargetNamePreview(const QString& taskId, QLineEdit* nameEdit, QLabel* status,
                                            QPushButton* ok) {
    const QString name = nameEdit->text();
    QString error = importCoordinator != nullptr ? importCoordinator->validateTargetDatabaseName(taskId, name)
                                                 : QStringLiteral("导入任务不可用");
    if (error.isEmpty()) {
        const QString path = QDir(QString::fromStdString(programDirectory()))
                                 .filePath(QStringLiteral("db/") + name + QStringLiteral(".db"));
        status->setText(QStringLiteral("将新建：%1\n不会覆盖已有数据库。").arg(QDir::toNativeSeparators(path)));
    } else {
        status->setText(error);
    }
    ok->setEnabled(error.isEmpty());
}

void ShapesManagerUI::onReingestRequested(const QString& sourcePath) {
    if (deletionRunning || importCoordinator == nullptr || !QFileInfo(sourcePath).isReadable()) return;
    const QString taskId = importCoordinator->startImportTask(sourcePath, true);
    if (taskId.isEmpty()) {
        showStatusMessage(QStringLiteral("该 GDS 文件已有活动任务或无法启动重新入库"), 3000);
        return;
    }
    // sender() names the tab only when this slot runs from a tab's signal. For any other caller
    // the cast gives null, and the task goes on with no tab registered.
    if (auto* tab = qobject_cast<ShapeDrawDialog*>(sender())) {
        importPreviewTabs.insert(taskId, tab);
        connect(tab, &QObject::destroyed, this, [this, taskId] { onReingestTabDestroyed(taskId); });
        // The re-read file waits in the tab for its 开始入库, as an import's
        // preview does; a tab opened from the list has no such button yet.
        connect(tab, &ShapeDrawDialog::gdsStartIngestRequested, this, &ShapesManagerUI::startIngestForTask,
                Qt::UniqueConnection);
    }
}

// Forgets what was kept for the task once its tab is gone. The reserved key must also leave
// openDocumentKeys, or the document would still count as open. take() gives an empty string when
// nothing was reserved, and then no key is removed.
void ShapesManagerUI::onReingestTabDestroyed(const QString& taskId) {
    importPreviewTabs.remove(taskId);
    reingestDocuments.remove(taskId);
    const QString reserved = reservedPreviewKeys.take(taskId);
    if (!reserved.isEmpty()) openDocumentKeys.remove(reserved);
    promotionTickets.remove(taskId);
}
