#pragma once

// The exposure database ("exposure.edb"): a plain SQLite file, integer
// picometres, one layer and one main field, one PNG preview per written sub
// field beside it. Graphic parameters are offsets from the owning sub field's
// lower-left corner; every parameter, dose and width is an unsigned 32-bit
// value although SQLite stores it as INTEGER.
//
// Outlines (sub-field-local pm):
//   Rectangle   (X1,Y1) (X1+X2,Y1) (X1+X2,Y1+Y2) (X1,Y1+Y2)
//   XTrapezoid  (X1,Y1) (X,Y1) (Y,Y2) (X2,Y2)     X, Y: right x of bottom, top
//   YTrapezoid  (X1,Y1) (X2,Y2) (X2,Y) (X1,X)     X, Y: top y of left, right
//   Circle      disc of outsideRadius around (X,Y); Ring the annulus
//   Line        (X1,Y1)-(X2,Y2), width lineWidth (0: centre line), flat ends
//   Point       (X,Y)

#include <cstdint>

enum class ExposurePrimitiveType : std::int64_t {
    Line = 0xA011,
    Circle = 0xA012,
    Ring = 0xA013,
    Rectangle = 0xA014,
    XTrapezoid = 0xA015,
    YTrapezoid = 0xA016,
    // 0xA017 is not assigned; readers refuse it.
    Point = 0xA018,
};

inline constexpr const char* kEdbFileName = "exposure.edb";
inline constexpr const char* kEdbPartialFileName = "exposure.edb.partial";
inline constexpr const char* kEdbPreviewFolderTemplate = "previews/L%1/main_r%2_c%3";
inline constexpr const char* kEdbPreviewFileTemplate = "/r%1_c%2.png";
inline constexpr std::int64_t kEdbManifestVersion = 2;
inline constexpr std::int64_t kUint32Max = 4294967295LL;

// The six statements that make an empty EDB, in order; sqlite_master keeps
// them as written.
inline constexpr const char* kEdbSchemaStatements[6] = {
    "CREATE TABLE t_exposure_layer(id INTEGER PRIMARY KEY AUTOINCREMENT,layerId INTEGER,layerName TEXT,dataUnit "
    "TEXT,chipSizeX INTEGER,chipSizeY INTEGER,mainSizeX INTEGER,mainSizeY INTEGER,mainBitNum INTEGER,subSizeX "
    "INTEGER,subSizeY INTEGER,subBitNum INTEGER,mainNum INTEGER,subNum INTEGER,graphicNum INTEGER,graphicArea "
    "INTEGER,createTime INTEGER,updateTime INTEGER);",
    "CREATE TABLE t_exposure_mainfield(id INTEGER PRIMARY KEY AUTOINCREMENT,layerId INTEGER,rowIndex "
    "INTEGER,colIndex INTEGER,startX INTEGER,startY INTEGER,sizeX INTEGER,sizeY INTEGER,graphicNum "
    "INTEGER,createTime INTEGER,updateTime INTEGER);",
    "CREATE TABLE t_exposure_subfield(id INTEGER PRIMARY KEY AUTOINCREMENT,layerId INTEGER,mainId INTEGER,rowIndex "
    "INTEGER,colIndex INTEGER,startX INTEGER,startY INTEGER,sizeX INTEGER,sizeY INTEGER,graphicNum "
    "INTEGER,createTime INTEGER,updateTime INTEGER,previewFile TEXT);",
    "CREATE TABLE t_exposure_graphic(id INTEGER PRIMARY KEY AUTOINCREMENT,layerId INTEGER,mainId INTEGER,mainRow "
    "INTEGER,mainCol INTEGER,subId INTEGER,subRow INTEGER,subCol INTEGER,type INTEGER,dose INTEGER,X INTEGER,Y "
    "INTEGER,insideRadius INTEGER,outsideRadius INTEGER,X1 INTEGER,Y1 INTEGER,X2 INTEGER,Y2 INTEGER,createTime "
    "INTEGER,updateTime INTEGER,lineWidth INTEGER);",
    "CREATE INDEX idx_exposure_graphic_sub ON t_exposure_graphic(subId,id);",
    // In parentheses: clang warns of a split literal as the last element.
    ("CREATE TABLE tv_edb_manifest(version INTEGER,sourceTable TEXT,sourceGeneration INTEGER,dataUnit TEXT,areaUnit "
     "TEXT);"),
};
