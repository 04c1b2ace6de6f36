#pragma once

// One row of the Cell hierarchy tree and the row description handed to the
// tab registry's Cell navigation.

#include <QString>

#include <cstdint>
#include <string>

struct CellTreeNode {
    enum Kind : int { Root = 0, Cell = 1, Instance = 2 };

    int kind = Root;
    QString name;         // Cell rows: the Cell; instance rows: the target Cell
    QString displayText;  // projection rows only: column 0's text
    std::int64_t projectionCellId = 0;
    std::uint64_t instanceId = 0;
    bool visible = true;
    bool locked = false;
    bool isTopCell = false;
    int row = 0;
    CellTreeNode* parent = nullptr;
    // The children, in build order, side by side in the model's node arena
    // (one allocation per row set rather than per row). The model owns every
    // node and drops them all at once with the tree.
    CellTreeNode* children = nullptr;
    int childCount = 0;

    // The name's own bytes. Lookups and comparisons use them, so a name that
    // is not valid UTF-8 still finds its Cell. Points into the model's name
    // pool, which lives exactly as long as the tree.
    const std::string* key = nullptr;
    // Children are made when a view first asks for them: a shared hierarchy
    // has far more paths than Cells, and most are never expanded.
    bool childrenBuilt = false;

    // The path from the top row down to this instance row: the parent row's
    // path, "/" when that is not empty, the parent Cell, "/", the instance id
    // and ":" and the target ("TOP/12:A/A/7:B"); empty for other rows. Worked
    // out from the parents when asked, since stored paths would grow with
    // depth on every row of a deep tree.
    QString instancePath() const;
};

struct CellTreeItemInfo {
    bool valid = false;
    QString name;
    std::uint64_t instanceId = 0;
    QString instancePath;
};
