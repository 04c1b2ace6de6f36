#pragma once

// One row of the workspace index in memory. The row's type column is not kept:
// it always follows from desc's type (typeText).

#include <cstdint>
#include <string>

#include "shapes/MultilayersDesc.h"

struct DBIndexEntry {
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
};

// "MultilayersTypeOrg" for type 0, "MultilayersTypeSingle" for 1,
// "MultilayersTypeIllegal" for anything else; the type column of the index.
const char* typeText(int descriptionType);

// The text in single quotes with every single quote inside doubled: an SQL
// text literal.
std::string sqlQuote(const std::string& text);
