// The Cell tree menu of the property toolbox and the commands behind it.
//
// While a menu runs, the tab it was meant for may close or another tab may
// become active (the main window then reloads the tree); a command on the old
// copy would then reach the wrong tab. So every entry notes the active tab
// before the menu opens, and does nothing when it is gone afterwards.

#include <QAction>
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

// Cells and instances made, renamed, re-transformed, moved or deleted here
// would change the tab's document only: the tab's save writes shape
// attributes and geometry, and no save writes Cell structure into the
// database, so such an edit would be shown and then lost. The commands stay
// in the menu, disabled in every mode, and say so: entering edit mode would
// not make them work, so that is not what they tell the user.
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

void PropertyToolBox::markEditActions(QMenu* menu) {
    if (menu == nullptr) return;
    const std::array<QString, 8>& texts = editEntryTexts();
    for (QAction* action : menu->actions()) {
        if (std::find(texts.begin(), texts.end(), action->text()) == texts.end()) continue;
        action->setEnabled(false);
        action->setToolTip(kStructureNotSaved);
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

    // An instance row names the Cell it places: in a stored layout the Cells
    // below the top one appear only as instances.
    if (isCell || isInstance) {
        const QString refusal = selectedProperty_.cellDoseRefusal(name);
        QAction* dose = add(QStringLiteral("批量修改此 Cell 剂量…"), refusal.isEmpty(),
                            [this, name] { prepareBatchDoseForCell(name); });
        dose->setToolTip(refusal);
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
    // Nothing runs behind the structure entries: see kStructureNotSaved.
    const std::array<QString, 8>& structure = editEntryTexts();
    for (std::size_t i = 0; i < structure.size(); ++i) {
        if (i == 4) menu->addSeparator();
        add(structure[i], false, [] {});
    }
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

    markEditActions(menu);
    menu->setToolTipsVisible(true);
    updateCellTreeBorder();
    menu->exec(cellTree_->viewport()->mapToGlobal(position));
    delete menu.data();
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
