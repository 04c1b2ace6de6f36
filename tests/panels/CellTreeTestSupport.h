#pragma once

// Documents and projections for the Cell tree tests, and a dump of the tree
// as the view would walk it (rowCount/index), one line per row.

#include <QString>

#include <cstdint>
#include <string>
#include <vector>

#include "display/GdsPreviewIndexEntry.h"
#include "display_model/DisplayDocument.h"
#include "panels/DisplayCellTreeModel.h"

namespace celltest {

struct Placement {
    std::uint64_t id;
    std::string parent;
    std::string target;
};

// Cells and placements in the given sync state; the document's top and
// active Cell is `top`.
inline DisplayDocument makeDocument(const std::string& top, const std::vector<std::string>& cells,
                                    const std::vector<Placement>& placements,
                                    ShapeSyncState state = ShapeSyncState::Synced) {
    DisplayDocument document(top);
    for (const std::string& name : cells) {
        if (!document.addCell(name, state)) ADD_FAILURE() << "cell " << name;
    }
    for (const Placement& p : placements) {
        DisplayInstance instance;
        instance.id = p.id;
        instance.parentCellName = p.parent;
        instance.targetCellName = p.target;
        instance.syncState = state;
        if (!document.addInstance(instance)) ADD_FAILURE() << "instance " << p.id;
    }
    return document;
}

inline NativeLayoutSummary makeProjection(const std::string& top, const std::vector<NativeLayoutCell>& cells,
                                          const std::vector<NativeLayoutEdge>& links) {
    NativeLayoutSummary projection;
    projection.rootCellName = top;
    projection.cells = cells;
    projection.instances = links;
    return projection;
}

// "<indent><kind> <text> [path] v/l" per row, depth-first in row order.
inline void dumpRows(const QAbstractItemModel& model, const QModelIndex& parent, int depth,
                     std::vector<std::string>& out) {
    for (int row = 0; row < model.rowCount(parent); ++row) {
        const QModelIndex index = model.index(row, 0, parent);
        std::string line(static_cast<std::size_t>(depth) * 2, ' ');
        line += index.data(DisplayCellTreeModel::NodeKindRole).toString().toStdString();
        line += " " + index.data().toString().toStdString();
        const QString path = index.data(DisplayCellTreeModel::InstancePathRole).toString();
        if (!path.isEmpty()) line += " " + path.toStdString();
        line += model.index(row, 1, parent).data(Qt::CheckStateRole).toInt() == Qt::Checked ? " V" : " -";
        line += model.index(row, 2, parent).data(Qt::CheckStateRole).toInt() == Qt::Checked ? "L" : "-";
        out.push_back(line);
        dumpRows(model, index, depth + 1, out);
    }
}

inline std::vector<std::string> dump(const QAbstractItemModel& model) {
    std::vector<std::string> out;
    dumpRows(model, QModelIndex(), 0, out);
    return out;
}

// The first row, depth-first, whose column-0 text is `text`.
inline QModelIndex findRow(const QAbstractItemModel& model, const QString& text, const QModelIndex& parent = {}) {
    for (int row = 0; row < model.rowCount(parent); ++row) {
        const QModelIndex index = model.index(row, 0, parent);
        if (index.data().toString() == text) return index;
        const QModelIndex below = findRow(model, text, index);
        if (below.isValid()) return below;
    }
    return {};
}

}  // namespace celltest
