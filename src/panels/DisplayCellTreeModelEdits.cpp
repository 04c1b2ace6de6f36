// Edits of the Cell tree: structural edits on a copy of the model's
// document, check boxes in place, and the two visibility routes that end in a
// tab (the projection callback, the read-only command target).
#include <QPersistentModelIndex>
#include <QPointer>

#include <utility>

#include "panels/DisplayCellTreeModel.h"
#include "tabs/ShapeDrawDialog.h"

namespace {

// Passes the byte count explicitly, since it can exceed the character count ("Ä" is one QChar but
// two bytes) and an embedded null must not cut the name short.
std::string utf8(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// Roles announced when a visible flag changes. A view may re-read only the roles listed, so one
// left out here could stay stale on screen.
const QList<int> kVisibilityRoles = {Qt::CheckStateRole, Qt::FontRole, DisplayCellTreeModel::VisibleRole};

}  // namespace

// Read from the property on each call, so a change of mode takes effect at once. A property that
// was never set reads as false.
bool DisplayCellTreeModel::readOnlyDocument() const { return property("p2PersistentReadonly").toBool(); }

// A missing property or one of another type yields an empty QPointer, and a destroyed tab clears
// it, so each of these cases comes back as null.
ShapeDrawDialog* DisplayCellTreeModel::commandTarget() const {
    return property("p3CellVisibilityCommandTarget").value<QPointer<ShapeDrawDialog>>().data();
}

void DisplayCellTreeModel::publishDocument() { emit documentChanged(document_); }

// Common path of the structural edits and of renaming. The edit runs on a copy, and only its
// success reaches setDocument, which resets the model: node pointers and plain indexes taken
// before the call are dead once it returns true. Callers therefore hand the edit names and ids
// copied out of the row.
bool DisplayCellTreeModel::applyEdit(const std::function<bool(DisplayDocument&)>& edit) {
    if (projectionMode_) return false;
    DisplayDocument copy = document_;
    if (!edit(copy)) return false;  // a refused edit never disturbs the shown tree
    setDocument(std::move(copy));
    // Published after the load, so receivers of documentChanged already find the new tree in the
    // model.
    publishDocument();
    return true;
}

void DisplayCellTreeModel::emitRowChanged(CellTreeNode* node, const QList<int>& roles) {
    emit dataChanged(indexOf(node, 0), indexOf(node, 2), roles);
}

void DisplayCellTreeModel::refreshCellRows(const std::string& cellName) {
    // The cached instance rows carry visible flags, so they are dropped even if the Cell turns out
    // to be missing; otherwise rows made later would show the old state.
    childSpecs_.clear();
    const std::optional<DisplayCell> cell = document_.findCell(cellName);
    if (!cell) return;
    // Rows not made yet take the flag from the document when they are made.
    std::vector<CellTreeNode*> stack{root_.get()};
    // Walks the whole made tree with an explicit stack, because one Cell can have many rows: a
    // Cell with its own row and three instance rows gets four updates. The kind is tested first so
    // that the root's key is never read.
    while (!stack.empty()) {
        CellTreeNode* node = stack.back();
        stack.pop_back();
        if (node->kind != CellTreeNode::Root && *node->key == cellName) {
            node->visible = cell->visible;
            emitRowChanged(node, kVisibilityRoles);
        }
        for (int i = 0; i < node->childCount; ++i) stack.push_back(&node->children[i]);
    }
}

// ---- structural edits -----------------------------------------------------

bool DisplayCellTreeModel::addCell(const QString& name) {
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty()) return false;
    // The persisted check on the current top Cell comes first and short-circuits, so nothing is
    // added under an unpersisted top.
    return applyEdit([&](DisplayDocument& doc) {
        return doc.isCellPersisted(doc.topCellName()) && doc.addCell(utf8(trimmed), ShapeSyncState::Dirty);
    });
}

bool DisplayCellTreeModel::addInstance(const QModelIndex& parentCell, const QString& targetCell,
                                       const InstanceTransform& transform, std::uint64_t* newInstanceId) {
    const CellTreeNode* node = nodeOf(parentCell);
    const QString target = targetCell.trimmed();
    if (node == nullptr || node->kind != CellTreeNode::Cell || target.isEmpty()) return false;
    const std::string parentName = *node->key;
    const std::string targetName = utf8(target);
    // Filled by createInstance through the reference and handed to the caller only on success; a
    // refused edit leaves the caller's variable untouched.
    std::uint64_t id = 0;
    const bool done = applyEdit([&](DisplayDocument& doc) {
        return doc.isCellPersisted(parentName) && doc.isCellPersisted(targetName) &&
               doc.createInstance(parentName, targetName, transform, ShapeSyncState::Dirty, id);
    });
    if (done && newInstanceId != nullptr) *newInstanceId = id;
    return done;
}

bool DisplayCellTreeModel::removeCell(const QModelIndex& index) {
    const CellTreeNode* node = nodeOf(index);
    // An instance row also carries a Cell name, its target's, so the kind check keeps a removal
    // there from deleting the whole Cell.
    if (node == nullptr || node->kind != CellTreeNode::Cell) return false;
    const std::string name = *node->key;
    return applyEdit([&](DisplayDocument& doc) { return doc.isCellPersisted(name) && doc.removeCell(name); });
}

namespace {

// Removing, moving or transforming an instance needs it and both its Cells
// persisted.
bool instanceEditable(const DisplayDocument& doc, std::uint64_t id) {
    const std::optional<DisplayInstance> instance = doc.findInstance(id);
    return instance && doc.isCellPersisted(instance->parentCellName) && doc.isCellPersisted(instance->targetCellName);
}

}  // namespace

bool DisplayCellTreeModel::removeInstance(const QModelIndex& index) {
    const CellTreeNode* node = nodeOf(index);
    if (node == nullptr || node->kind != CellTreeNode::Instance) return false;
    const std::uint64_t id = node->instanceId;
    return applyEdit([&](DisplayDocument& doc) { return instanceEditable(doc, id) && doc.removeInstance(id); });
}

bool DisplayCellTreeModel::setInstanceTransform(const QModelIndex& index, const InstanceTransform& transform) {
    const CellTreeNode* node = nodeOf(index);
    if (node == nullptr || node->kind != CellTreeNode::Instance) return false;
    const std::uint64_t id = node->instanceId;
    // The values are stored as given; the tab's canvas decides what it can show.
    return applyEdit(
        [&](DisplayDocument& doc) { return instanceEditable(doc, id) && doc.setInstanceTransform(id, transform); });
}

bool DisplayCellTreeModel::moveInstance(const QModelIndex& index, const QString& newParentCell) {
    const CellTreeNode* node = nodeOf(index);
    const QString parent = newParentCell.trimmed();
    if (node == nullptr || node->kind != CellTreeNode::Instance || parent.isEmpty()) return false;
    const std::uint64_t id = node->instanceId;
    const std::string parentName = utf8(parent);
    // Besides the instance and its present Cells, the new parent must be persisted too. All checks
    // precede the move, so a refusal stops before anything is changed.
    return applyEdit([&](DisplayDocument& doc) {
        return instanceEditable(doc, id) && doc.isCellPersisted(parentName) && doc.moveInstance(id, parentName);
    });
}

// ---- active Cell and top Cell ---------------------------------------------

bool DisplayCellTreeModel::setActiveCellFromIndex(const QModelIndex& index) {
    const CellTreeNode* node = nodeOf(index);
    if (node == nullptr || node->kind == CellTreeNode::Root) return false;
    // Nothing can be switched in a projection. The answer is true only for the root of a
    // single-Cell view, which is already active, and no signal is sent.
    if (projectionMode_) return singleCellView_ && *node->key == projection_.rootCellName;
    if (!document_.setActiveCell(*node->key)) return false;
    // Fonts and backgrounds follow the active Cell.
    emit layoutAboutToBeChanged();
    // Rows and parents stay as they are, so a layout change is enough to redraw them and, unlike a
    // reset, leaves expanded branches open.
    emit layoutChanged();
    publishDocument();
    return true;
}

bool DisplayCellTreeModel::setActiveTopCell(const QString& cellName) {
    const std::string name = utf8(cellName);
    if (projectionMode_) return singleCellView_ && name == projection_.rootCellName;
    // Switched on a copy before the reset begins, so a refused name leaves the views undisturbed.
    DisplayDocument switched = document_;
    if (!switched.selectTopCell(name)) return false;
    beginResetModel();
    document_ = std::move(switched);
    activeTopCellName_ = cellName;
    buildDocumentTree();
    endResetModel();
    emit activeTopCellChanged(cellName);
    publishDocument();
    return true;
}

bool DisplayCellTreeModel::toggleCellVisibility(const QModelIndex& index) {
    const CellTreeNode* node = nodeOf(index);
    if (node == nullptr || node->kind == CellTreeNode::Root) return false;
    // Moves to the "Visible" column of the same row, whichever column was clicked, and goes
    // through setData so that the mode checks there apply here as well.
    const QModelIndex visibleColumn = this->index(index.row(), 1, index.parent());
    return setData(visibleColumn, node->visible ? Qt::Unchecked : Qt::Checked, Qt::CheckStateRole);
}

// ---- setData --------------------------------------------------------------

bool DisplayCellTreeModel::setProjectionVisible(const QModelIndex& index, bool visible) {
    // Relies on setData having checked that the index is a Cell row and that a callback is set.
    const CellTreeNode* node = nodeOf(index);
    const QPersistentModelIndex row(index);
    const std::string name = *node->key;
    // The callback may reload this model (and replace the callback itself).
    const cellVisibilityCallback callback = callback_;
    const bool ok = callback(name, visible);
    // A reload during the callback invalidates the persistent index. The tab did make the change,
    // so the answer is still true, but there is no row left to update.
    if (!ok || !row.isValid()) return ok;
    // Fetched again from the persistent index, since the earlier node pointer may not have
    // survived the callback.
    auto* current = static_cast<CellTreeNode*>(row.internalPointer());
    current->visible = visible;
    // Keeps the stored projection in step with the row. Only the first entry of a repeated id is
    // changed, the same one the id lookup uses.
    for (NativeLayoutCell& entry : projection_.cells) {
        if (entry.cellId == current->projectionCellId) {
            entry.present = visible;
            break;
        }
    }
    emitRowChanged(current, kVisibilityRoles);
    return true;
}

bool DisplayCellTreeModel::setVisibleThroughTab(const QModelIndex& index, bool visible) {
    // Not tested for null here; setData calls this only with a live target and a non-root row.
    ShapeDrawDialog* tab = commandTarget();
    const std::string name = *nodeOf(index)->key;
    if (!tab->displayDocument().findCell(name)) return false;
    // Changing visibility may destroy the tab, so it is reached only through this guard
    // afterwards.
    const QPointer<ShapeDrawDialog> guard(tab);
    if (!tab->setCellVisible(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())), visible).ok) {
        return false;
    }
    if (guard.isNull()) return true;  // the tab went away with the change made
    // The tab may have changed more than the one flag; take its document.
    DisplayDocument after = guard->displayDocument();
    // While the Cell still exists the tree is kept and its rows are updated in place; if it is
    // gone, the tab's document is loaded afresh. Neither branch emits documentChanged, as the tab
    // made the change itself.
    if (after.findCell(name)) {
        document_ = std::move(after);
        refreshCellRows(name);
    } else {
        setDocument(std::move(after));
    }
    return true;
}

bool DisplayCellTreeModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    CellTreeNode* node = nodeOf(index);
    if (node == nullptr || node->kind == CellTreeNode::Root) return false;
    const int column = index.column();
    // Only Checked (2) counts as on; PartiallyChecked (1) and values that are not numbers count as
    // off.
    const bool state = value.toInt() == Qt::Checked;

    // The order of the modes matters: projection first, then read-only, and only then edits of the
    // model's own document. The first two accept nothing but the "Visible" check.
    if (projectionMode_) {
        if (role != Qt::CheckStateRole || column != 1 || node->kind != CellTreeNode::Cell || !callback_) return false;
        return setProjectionVisible(index, state);
    }
    if (readOnlyDocument()) {
        if (role != Qt::CheckStateRole || column != 1 || commandTarget() == nullptr) return false;
        return setVisibleThroughTab(index, state);
    }
    // Instance rows fall through to the role check below and are refused, so a Cell can be renamed
    // only on its own row.
    if (role == Qt::EditRole && column == 0 && node->kind == CellTreeNode::Cell) {
        const QString renamed = value.toString().trimmed();
        if (renamed.isEmpty()) return false;
        const std::string oldName = *node->key;
        const std::string newName = utf8(renamed);
        return applyEdit(
            [&](DisplayDocument& doc) { return doc.isCellPersisted(oldName) && doc.renameCell(oldName, newName); });
    }
    if (role != Qt::CheckStateRole) return false;
    if (column == 1) {
        const std::string name = *node->key;  // an instance row shows its target Cell
        // Changed in place without a reset, so the views keep their expansion and selection.
        // Checking an instance row changes its target Cell and thereby every made row of that
        // Cell.
        if (!document_.setCellVisible(name, state)) return false;
        refreshCellRows(name);
        publishDocument();
        return true;
    }
    if (column == 2) {
        // A Cell row locks the Cell by name, while an instance row sets the flag of that one
        // instance by id.
        const bool done = node->kind == CellTreeNode::Cell ? document_.setCellLocked(*node->key, state)
                                                           : document_.setInstanceFlag(node->instanceId, state);
        if (!done) return false;
        // The cached instance rows hold locked flags too, and rows made later are filled from
        // them.
        childSpecs_.clear();
        node->locked = state;
        emitRowChanged(node, {Qt::CheckStateRole, Qt::FontRole, VisibleRole, LockedRole});
        publishDocument();
        return true;
    }
    return false;
}
