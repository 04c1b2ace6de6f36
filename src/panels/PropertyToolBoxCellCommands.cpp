// The Cell tree menu of the property toolbox and the commands behind it.
//
// A command asks the user first and edits afterwards. While a menu or a
// dialog runs, the tab it was meant for may close or another tab may become
// active (the main window then reloads the tree); an edit of the old copy
// would then reach the wrong tab. So every command notes the active tab and
// the row before it asks, and does nothing when either is gone afterwards.

#include <QAction>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QInputDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPersistentModelIndex>
#include <QTreeView>

#include <algorithm>
#include <array>
#include <functional>

#include "display_model/DisplayDocument.h"
#include "panels/DisplayCellTreeModel.h"
#include "panels/PropertyToolBox.h"
#include "tabs/LayoutTabRegistry.h"
#include "tabs/NavigationTargets.h"
#include "tabs/ShapeDrawDialog.h"

namespace {

const QString kEditRefusal = QStringLiteral("请先进入编辑模式");

// Cells and instances made, renamed, re-transformed, moved or deleted here
// change the tab's document only: the tab's save writes shape attributes and
// geometry, and no save writes Cell structure into the database, so such an
// edit would be shown and then lost. The commands stay disabled and say why.
const QString kStructureNotSaved = QStringLiteral("Cell 结构的修改无法保存到数据库，此命令暂不可用");

const std::array<QString, 8>& editEntryTexts() {
    static const std::array<QString, 8> texts = {
        QStringLiteral("重命名"),   QStringLiteral("添加子Cell"),   QStringLiteral("删除Cell"),
        QStringLiteral("新建Cell"), QStringLiteral("新建实例"),     QStringLiteral("编辑实例变换"),
        QStringLiteral("移动实例"), QStringLiteral("删除实例"),
    };
    return texts;
}

// The tab a command was started for, and whether it is still the registry's
// active tab (a null start stays valid only while no tab is active).
class CommandScope {
public:
    explicit CommandScope(LayoutTabRegistry* registry)
        : registry_(registry), tab_(registry != nullptr ? registry->activeDialog() : QPointer<ShapeDrawDialog>()),
          hadTab_(!tab_.isNull()) {}

    bool stillCurrent() const {
        if (registry_ == nullptr) return false;
        const QPointer<ShapeDrawDialog> now = registry_->activeDialog();
        if (hadTab_) return !tab_.isNull() && now.data() == tab_.data();
        return now.isNull();
    }

private:
    LayoutTabRegistry* registry_;
    QPointer<ShapeDrawDialog> tab_;
    bool hadTab_;
};

QString rowKind(const QModelIndex& index) { return index.data(DisplayCellTreeModel::NodeKindRole).toString(); }

}  // namespace

QModelIndex PropertyToolBox::currentCellIndex() const {
    if (cellTree_ == nullptr) return {};
    const QModelIndex current = cellTree_->currentIndex();
    if (!current.isValid()) return {};
    return current.siblingAtColumn(0);
}

QStringList PropertyToolBox::cellNameList(const DisplayDocument& document) {
    QStringList names;
    for (const DisplayCell& cell : document.cells()) {
        names << QString::fromUtf8(cell.name.data(), static_cast<qsizetype>(cell.name.size()));
    }
    std::sort(names.begin(), names.end());
    return names;
}

void PropertyToolBox::markEditActions(QMenu* menu, bool editingAvailable) {
    if (menu == nullptr) return;
    const std::array<QString, 8>& texts = editEntryTexts();
    for (QAction* action : menu->actions()) {
        if (std::find(texts.begin(), texts.end(), action->text()) == texts.end()) continue;
        if (editingAvailable) {
            action->setToolTip(QString());
        } else {
            action->setEnabled(false);
            action->setToolTip(kEditRefusal);
        }
    }
}

void PropertyToolBox::showCellTreeMenu(const QPoint& position) {
    if (cellTree_ == nullptr || cellModel_ == nullptr || !cellTree_->isEnabled()) return;

    const QPersistentModelIndex row(currentCellIndex());
    const QString kind = rowKind(row);
    const QString name = row.data(DisplayCellTreeModel::NameRole).toString();
    const bool isCell = kind == QLatin1String("cell");
    const bool isInstance = kind == QLatin1String("instance");
    const bool severalTops = cellModel_->hasMultipleTopCells();
    const bool isTop = row.data(DisplayCellTreeModel::IsTopCellRole).toBool();
    const bool isActiveTop = isTop && name == cellModel_->activeTopCellName();
    const bool editing = cellEditingAvailable();
    const auto scope = std::make_shared<CommandScope>(registry_);

    QPointer<QMenu> menu = new QMenu(this);
    // Each entry runs only while the tab the menu was built for is still the
    // active one.
    auto add = [&](const QString& text, bool enabled, std::function<void()> run) {
        QAction* action = menu->addAction(text);
        action->setEnabled(enabled);
        connect(action, &QAction::triggered, this, [scope, run = std::move(run)] {
            if (scope->stillCurrent()) run();
        });
        return action;
    };

    if (isCell) {
        add(QStringLiteral("批量修改此 Cell 剂量…"), true, [this, name] { prepareBatchDoseForCell(name); });
        menu->addSeparator();
    }
    if (severalTops && isTop && !isActiveTop) {
        add(QStringLiteral("● 显示此Cell（设为活跃）"), true, [this, row] { switchToCell(row); });
        menu->addSeparator();
    }
    if (isCell || isInstance) {
        const bool visible = row.data(DisplayCellTreeModel::VisibleRole).toBool();
        add(visible ? QStringLiteral("隐藏") : QStringLiteral("显示"), true, [this, row] {
            if (row.isValid()) cellModel_->toggleCellVisibility(row);
        });
        menu->addSeparator();
    }
    add(QStringLiteral("重命名"), editing && isCell, [this, row] {
        // The tree's own edit triggers stay off; this opens the editor of the
        // Cell column, whose commit is the model's rename.
        if (row.isValid() && cellStructureEditable()) cellTree_->edit(QModelIndex(row).siblingAtColumn(0));
    });
    add(QStringLiteral("添加子Cell"), editing && isCell, [this] { createCell(); });
    add(QStringLiteral("删除Cell"), editing && isCell, [this] { deleteCell(); });
    add(QStringLiteral("新建Cell"), editing, [this] { createCell(); });
    menu->addSeparator();
    add(QStringLiteral("新建实例"), editing && isCell, [this] { createInstance(); });
    add(QStringLiteral("编辑实例变换"), editing && isInstance, [this] { editInstanceTransform(); });
    add(QStringLiteral("移动实例"), editing && isInstance, [this] { moveInstance(); });
    add(QStringLiteral("删除实例"), editing && isInstance, [this] { deleteInstance(); });
    menu->addSeparator();
    add(QStringLiteral("定位到此Cell"), isCell || isInstance, [this, row] { locateCell(row); });
    menu->addSeparator();
    add(QStringLiteral("展开全部"), true, [this, row] {
        if (row.isValid()) {
            cellTree_->expandRecursively(row, -1);
        } else {
            cellTree_->expandAll();
        }
    });
    add(QStringLiteral("折叠全部"), true, [this] { cellTree_->collapseAll(); });

    markEditActions(menu, editing);
    if (editing) {
        const std::array<QString, 8>& texts = editEntryTexts();
        for (QAction* action : menu->actions()) {
            if (std::find(texts.begin(), texts.end(), action->text()) == texts.end()) continue;
            action->setEnabled(false);
            action->setToolTip(kStructureNotSaved);
        }
    }
    menu->setToolTipsVisible(true);
    updateCellTreeBorder();
    menu->exec(cellTree_->viewport()->mapToGlobal(position));
    delete menu.data();
}

bool PropertyToolBox::cellStructureEditable() const {
    // See kStructureNotSaved: nothing can keep such an edit yet.
    return false;
}

void PropertyToolBox::prepareBatchDoseForCell(const QString& cellName) {
    selectedProperty_.prepareBatchDose(cellName, -1);
    emit shapePropertiesRequested();
}

void PropertyToolBox::warn(const QString& text) {
    QMessageBox::warning(this, QStringLiteral("Cell结构"), text, QMessageBox::Ok);
}

void PropertyToolBox::switchToCell(const QModelIndex& index) {
    const QString name = index.data(DisplayCellTreeModel::NameRole).toString();
    if (name.isEmpty()) return;
    if (!cellModel_->setActiveTopCell(name)) warn(QStringLiteral("无法切换到此Cell"));
    updateCellTreeBorder();
}

void PropertyToolBox::locateCell(const QModelIndex& index) {
    const CellTreeItemInfo info = cellModel_->itemInfo(index);
    if (!cellModel_->setActiveCellFromIndex(index) || registry_ == nullptr) return;
    CellNavigationTarget target;
    target.present = info.valid;
    target.cellName = info.name;
    if (info.instanceId != 0) target.instance = cellModel_->document().findInstance(info.instanceId);
    registry_->navigateActiveToCell(target);
}

void PropertyToolBox::createCell() {
    if (!cellStructureEditable()) return;
    const CommandScope scope(registry_);
    bool ok = false;
    const QString name = QInputDialog::getText(this, QStringLiteral("新建 Cell"), QStringLiteral("Cell 名称"),
                                               QLineEdit::Normal, QString(), &ok);
    if (!ok || !scope.stillCurrent()) return;
    if (!cellModel_->addCell(name)) warn(QStringLiteral("无法创建 Cell"));
    updateCellTreeBorder();
}

void PropertyToolBox::createInstance() {
    if (!cellStructureEditable()) return;
    const QPersistentModelIndex row(currentCellIndex());
    if (rowKind(row) != QLatin1String("cell")) return;
    const QStringList names = cellNameList(cellModel_->document());
    if (names.isEmpty()) return;
    const CommandScope scope(registry_);
    bool ok = false;
    const QString target = QInputDialog::getItem(this, QStringLiteral("新建实例"), QStringLiteral("目标 Cell"), names,
                                                 0, false, &ok);
    if (!ok || !scope.stillCurrent() || !row.isValid()) return;
    InstanceTransform transform;
    if (!runInstanceTransformDialog(QStringLiteral("实例变换"), InstanceTransform{}, &transform)) return;
    if (!scope.stillCurrent() || !row.isValid()) return;
    if (!cellModel_->addInstance(row, target, transform)) warn(QStringLiteral("无法创建实例"));
    updateCellTreeBorder();
}

void PropertyToolBox::editInstanceTransform() {
    if (!cellStructureEditable()) return;
    const QPersistentModelIndex row(currentCellIndex());
    const std::optional<DisplayInstance> instance =
        cellModel_->document().findInstance(row.data(DisplayCellTreeModel::InstanceIdRole).toULongLong());
    if (!instance) return;
    const CommandScope scope(registry_);
    InstanceTransform transform;
    if (!runInstanceTransformDialog(QStringLiteral("编辑实例变换"), instance->transform(), &transform)) return;
    if (!scope.stillCurrent() || !row.isValid()) return;
    if (!cellModel_->setInstanceTransform(row, transform)) warn(QStringLiteral("无法编辑实例变换"));
    updateCellTreeBorder();
}

void PropertyToolBox::moveInstance() {
    if (!cellStructureEditable()) return;
    const QPersistentModelIndex row(currentCellIndex());
    const std::optional<DisplayInstance> instance =
        cellModel_->document().findInstance(row.data(DisplayCellTreeModel::InstanceIdRole).toULongLong());
    if (!instance) return;
    const QStringList names = cellNameList(cellModel_->document());
    if (names.isEmpty()) return;
    const QString parentName =
        QString::fromUtf8(instance->parentCellName.data(), static_cast<qsizetype>(instance->parentCellName.size()));
    const int preselected = std::max<int>(0, static_cast<int>(names.indexOf(parentName)));
    const CommandScope scope(registry_);
    bool ok = false;
    const QString target = QInputDialog::getItem(this, QStringLiteral("移动实例"), QStringLiteral("父 Cell"), names,
                                                 preselected, false, &ok);
    if (!ok || !scope.stillCurrent() || !row.isValid()) return;
    if (!cellModel_->moveInstance(row, target)) warn(QStringLiteral("无法移动实例"));
    updateCellTreeBorder();
}

void PropertyToolBox::deleteCell() {
    if (!cellStructureEditable()) return;
    if (!cellModel_->removeCell(currentCellIndex())) warn(QStringLiteral("无法删除 Cell"));
    updateCellTreeBorder();
}

void PropertyToolBox::deleteInstance() {
    if (!cellStructureEditable()) return;
    if (!cellModel_->removeInstance(currentCellIndex())) warn(QStringLiteral("无法删除实例"));
    updateCellTreeBorder();
}

bool PropertyToolBox::runInstanceTransformDialog(const QString& title, const InstanceTransform& initial,
                                                 InstanceTransform* result) {
    QPointer<QDialog> dialog = new QDialog(this);
    dialog->setWindowTitle(title);
    auto* form = new QFormLayout(dialog);
    const std::array<std::pair<const char*, double>, 6> rows = {{
        {"m11", initial.m11},
        {"m12", initial.m12},
        {"m21", initial.m21},
        {"m22", initial.m22},
        {"dx", initial.dxPm},
        {"dy", initial.dyPm},
    }};
    std::array<QDoubleSpinBox*, 6> boxes{};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto* box = new QDoubleSpinBox(dialog);
        box->setDecimals(6);
        box->setRange(-1e15, 1e15);
        box->setValue(rows[i].second);
        form->addRow(QString::fromLatin1(rows[i].first), box);
        boxes[i] = box;
    }
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
    form->addRow(buttons);
    connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    const int outcome = dialog->exec();
    if (dialog.isNull()) return false;  // the toolbox went away with it
    const bool accepted = outcome == QDialog::Accepted;
    if (accepted && result != nullptr) {
        *result = InstanceTransform{boxes[0]->value(), boxes[1]->value(), boxes[2]->value(),
                                    boxes[3]->value(), boxes[4]->value(), boxes[5]->value()};
    }
    delete dialog.data();
    return accepted;
}
