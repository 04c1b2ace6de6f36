#pragma once

// One row of the workspace index in memory. The row's type column is not kept:
// it always follows from desc's type (typeText).

#include <cstdint>
#include <string>

#include "db/Multilayers.h"
#include "shapes/MultilayersDesc.h"

struct DBIndexEntry {
    DBIndexEntry() = default;
    // Every field is copied, the paint source only as far as its description:
    // a copy gets a paint source of its own (no table objects, no iteration),
    // so two entries never share open tables.
    DBIndexEntry(const DBIndexEntry& other);
    DBIndexEntry& operator=(const DBIndexEntry& other);
    ~DBIndexEntry() = default;

    std::string baseName;        // layer-set name inside its database
    std::string Name;            // the database: file name in "db" without ".db"
    std::string sourceKind;      // "db", "cut_result" or "gds"
    std::string sourcePath;      // the database file; for "gds" the GDS source file
    std::string sourceCellName;  // layer-set or catalog cell; for "gds" the top cell
    std::string tableName;       // the one shape table the row stands for, if one
    std::int32_t layer = -1;     // layer number of tableName
    std::int64_t coordinateUnitPm = 0;  // 1000 for standard databases
    MultilayersDesc desc;
    bool useWorkArea = false;
    std::int64_t MainFieldHeight = 100000000;  // pm
    std::int64_t MainFieldWidth = 100000000;   // pm
    std::int64_t MainFieldStartX = 0;          // pm
    std::int64_t MainFieldStartY = 0;          // pm
    // The paint source of the layer set; the index-entry builders copy the
    // description into it.
    Multilayers multilayers;
    // Box of the layout in pm; (1, 1, 0, 0) and hasBounds false when unknown.
    std::int64_t minX = 1;
    std::int64_t minY = 1;
    std::int64_t maxX = 0;
    std::int64_t maxY = 0;
    bool hasBounds = false;
    std::int64_t reserved = 0;  // always 0
};

// "MultilayersTypeOrg" for type 0, "MultilayersTypeSingle" for 1,
// "MultilayersTypeIllegal" for anything else; the type column of the index.
const char* typeText(int descriptionType);

// The name the folder scan gives the row's layer set, which a rename (of the
// index row only) leaves as it was: a cut result's catalog cell, the one
// table of a single-table, EBW or CIF row, the common base of a group's layer
// tables. Empty when the row names no table to tell it by.
std::string scannedLayerSetName(const DBIndexEntry& entry);

// The text in single quotes with every single quote inside doubled: an SQL
// text literal.
std::string sqlQuote(const std::string& text);
