#pragma once

// The standard cutting input: a shape table of the graph-database schema with
// an INTEGER "id" key, every shape column and, where the database keeps a
// catalog, a catalog row naming it a source of the expected cell and layer.
// Beside the check live the small rules every source reader shares: identifier
// text, schema-qualified names, the column lookup, the dose range and the
// instance-path syntax ("TOP/child[3]/leaf[2:5]").
//
// Nothing here throws or logs; SQL failures come back as false.

#include <optional>
#include <string>

struct sqlite3;

// Not empty, and every byte an ASCII letter, digit or "_"; unlike
// isValidSqlIdentifier a digit may come first.
bool isIdentifierText(const std::string& text);

// "schema.table", or the table alone without a schema. Nothing is quoted.
std::string qualifyTableName(const std::string& schema, const std::string& table);

// Looks the column up in PRAGMA [schema.]table_info(table). present is
// cleared first and set when a row names the column byte for byte. A missing
// table answers true with present false. False when the statement cannot run:
// it does not prepare, a step fails, or a name is not identifier text (the
// names are spliced into the PRAGMA, which takes no parameters).
bool inspectTableColumns(sqlite3* connection, const std::string& schema, const std::string& table,
                         const std::string& column, bool& present);

// Finite, not negative, at most 100, or at most 65535 on the GDS dose scale.
bool isValidDoseValue(double dose, bool gdsDoseScale);

// Digits only, no leading zero unless the text is "0", at most 2^64 - 1.
bool isCanonicalDecimal(const std::string& text);

// Not empty, no "/" at either end, no "//", no "[" or "]".
bool isPlainInstancePath(const std::string& text);

// The path itself when it equals the prefix or lies below it through segments
// "/name[index]" or "/name[column:row]"; nothing otherwise (also for a prefix
// that is not a plain path).
std::optional<std::string> matchInstancePath(const std::string& path, const std::string& prefix);
bool instancePathMatches(const std::string& path, const std::string& prefix);

// Whether the table is a standard cutting input of the expected cell and
// layer. isGdsSource: the caller knows the database comes from a GDS import,
// which then must carry a catalog with an input contract version.
bool validateCuttingInputContract(sqlite3* connection, const std::string& tableName, const std::string& cellName,
                                  int layer, bool isGdsSource);
