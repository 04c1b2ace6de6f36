#pragma once

// Makes one layout edit durable in the sidecar of a GDS-imported graph
// database, so that nothing half-written ever stays:
//  1. stage refuses to remove persisted shapes, captures every sidecar row the
//     edit must not touch, opens the savepoint "klayout_edit_save" and writes
//     the difference between the before and after snapshots (attribute
//     changes also go to the graph tables through GDSShapeSources);
//  2. verify reads back every shape of the after snapshot and compares every
//     untouched row with its capture;
//  3. commit releases the savepoint; rollback returns the sidecar and graph
//     tables to their state before stage.
// A stage that fails after its savepoint leaves the edit open for the
// caller's rollback. The store runs on the GUI thread, on a connection the tab
// opened for this save; it never closes it, and its destructor leaves an open
// savepoint to the connection's owner.

#include <QString>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "display_model/DisplayRecords.h"

struct sqlite3;

struct EditStoreResult {
    std::int32_t code = 0;  // 0 done .. 6, see EditStoreCode
    QString message;        // empty except for the refused removal
};

enum EditStoreCode : std::int32_t {
    EditStoreDone = 0,
    EditStorePersistFailed = 1,
    EditStoreStageFailed = 2,
    EditStoreNoMatchingEdit = 3,
    EditStoreVerifyDifference = 4,
    EditStoreCommitFailed = 5,
    EditStoreRollbackFailed = 6,
};

extern const char* const kPersistedShapeRemovalRefused;

class KLayoutEditStore {
public:
    virtual ~KLayoutEditStore() = default;
    // stage, then commit; rollback after a failure of either. 1 with stage's
    // message, or 1 with no message when the commit failed.
    virtual EditStoreResult persist(std::int64_t layoutId, const DisplayDocumentSnapshot& before,
                                    const DisplayDocumentSnapshot& after);
    virtual EditStoreResult stage(std::int64_t layoutId, const DisplayDocumentSnapshot& before,
                                  const DisplayDocumentSnapshot& after) = 0;
    virtual EditStoreResult verify(std::int64_t layoutId, const DisplayDocumentSnapshot& after) = 0;
    virtual EditStoreResult commit() = 0;
    virtual EditStoreResult rollback() = 0;
};

class KLayoutSidecarEditStore : public KLayoutEditStore {
public:
    // The connection may be null: stage, verify and commit then refuse.
    explicit KLayoutSidecarEditStore(sqlite3* connection);

    EditStoreResult stage(std::int64_t layoutId, const DisplayDocumentSnapshot& before,
                          const DisplayDocumentSnapshot& after) override;
    EditStoreResult verify(std::int64_t layoutId, const DisplayDocumentSnapshot& after) override;
    EditStoreResult commit() override;
    EditStoreResult rollback() override;

    bool inEdit() const { return inEdit_; }

    // Copies a shape's attributes into its graph-table row and reads them
    // back; true without touching anything in a database without graph
    // tables.
    bool mirrorAttributesToGraphTables(std::int64_t layoutId, const DisplayShapeId& shape);

private:
    sqlite3* connection_;
    bool inEdit_ = false;
    std::int64_t layoutId_ = -1;
    DisplayDocumentSnapshot before_;
    DisplayDocumentSnapshot after_;
    std::set<std::int64_t> stagedShapeIds_;
    std::map<std::string, std::vector<std::string>> untouchedRows_;

    void clearState();
    bool captureUntouchedRows(const std::set<std::int64_t>& staged, std::map<std::string, std::vector<std::string>>& out);
    bool writeRows();
    bool localRowExists(std::int64_t layoutId, std::int64_t shapeId);
    bool insertShape(const DisplayShapeId& shape);
    bool writeAttributes(const DisplayShapeId& shape);
    bool readBack(const DisplayShapeId& shape, const DisplayDocumentSnapshot& after);
};

// Byte string of one geometry part in which rotation, direction, a closing
// point and hole order no longer show: kind, closed flag, canonical outline
// ring and the length-prefixed sorted canonical holes.
std::string canonicalGeometryString(const DisplayGeometryPart& part);
// Same shape type, same main part and the same set of parts.
bool equivalentGeometry(const DisplayShapeGeometry& a, const DisplayShapeGeometry& b);
