#pragma once

// The converted content of one EBW or CIF file, held in a private in-memory
// SpatiaLite database from the parse until the user publishes it. Importers
// fill it inside one transaction and hand it on only after COMMIT; from then
// on it is read-only: the catalog and the preview read it, publication copies
// it, so a failed publication can simply be repeated.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/TvDBUtils.h"

class DisplayDocument;
struct sqlite3;

// The catalog table every importer creates in a prepared source.
extern const char* const kPreparedGraphTablesDdl;
// One row per shape table: bound with table name, cell name and layer.
extern const char* const kPreparedGraphTableInsert;

struct PreparedCatalogRow {
    std::string tableName;
    std::string cellName;
    std::int32_t layer = 0;
    std::int64_t shapeCount = 0;

    friend bool operator==(const PreparedCatalogRow&, const PreparedCatalogRow&) = default;
};

class PreparedSourceImport {
public:
    // Opens ":memory:" and initialises SpatiaLite; throws std::runtime_error
    // ("Cannot prepare memory source", "Cannot initialize memory source").
    PreparedSourceImport();
    PreparedSourceImport(const PreparedSourceImport&) = delete;
    PreparedSourceImport& operator=(const PreparedSourceImport&) = delete;

    static std::shared_ptr<PreparedSourceImport> create() { return std::make_shared<PreparedSourceImport>(); }

    sqlite3* connection() const { return db_.handle; }

    // Shape tables by cell name, then layer, each with its row count. Throws.
    std::vector<PreparedCatalogRow> readCatalog() const;

    // The chosen cell's shapes, display ids 1..n across its tables in catalog
    // order. Throws "Cannot prepare complete source preview" unless every
    // table loads whole, "Selected Cell has no shapes" for an empty cell.
    DisplayDocument buildPreview(const std::string& cellName, const std::function<bool()>& cancel) const;

    // Copies the database into a new file at destination, never over an
    // existing one. Never throws: false with errorText set on failure.
    bool publish(const std::string& destination, const std::function<bool()>& cancel,
                 const std::function<void(double)>& progress, std::string& errorText, bool* cancelled) const;

private:
    ScopedSpatialiteDb db_;
};
