/*
 * Checks how the sidecar schema is created, recognised and read, using real SQLite files in
 * temporary folders. Each test with a database runs createSidecarSchema on it, blocks or alters
 * the schema with plain SQL where the case needs it, then compares the returned structs with what
 * sqlite_master and metadata hold. The two readers must agree: where isCurrentSidecarSchema says
 * no, readSidecarSchema gives status 1.
 */
#include "sidecar/SidecarSchema.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "TestSupport.h"
#include "spatialite/SpatialiteFixture.h"

namespace {

using tvtest::SqliteTestConnection;

constexpr auto kPlain = SqliteTestConnection::Spatialite::Skip;

// The list and the 8 expected below change together with the schema: a table missing from the list
// would go uncounted.
const std::vector<std::string> kSidecarTables = {"metadata",    "layouts",        "cells",       "instances",
                                                 "local_shapes", "shape_geometry", "shape_attrs", "source_map"};

// Joins the names into one IN list, 'metadata','layouts' and so on, so a name must hold no single
// quote. The type='table' filter keeps the index named shape_attrs, made in a later test, out of
// the count.
std::int64_t sidecarTableCount(SqliteTestConnection& db) {
    std::string list;
    for (const std::string& t : kSidecarTables) list += (list.empty() ? "'" : ",'") + t + "'";
    return db.integer("SELECT count(*) FROM sqlite_master WHERE type='table' AND name IN (" + list + ");");
}

TEST(SidecarSchema, CreatedTwiceKeepsTwoMarkerRows) {
    tvtest::TempDir dir;
    SqliteTestConnection db(dir / "g.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, kPlain);
    // The second run meets the tables, indexes and marker rows of the first and must neither fail
    // nor add rows.
    for (int run = 0; run < 2; ++run) {
        const SidecarSchemaResult result = createSidecarSchema(db.get());
        EXPECT_EQ(result.code, 0) << run;
        EXPECT_EQ(result.message, "") << run;
    }
    EXPECT_EQ(sidecarTableCount(db), 8);
    // Indexes that SQLite makes itself begin with sqlite_autoindex_, so this prefix leaves them
    // out.
    EXPECT_EQ(db.integer("SELECT count(*) FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%';"), 4);
    EXPECT_EQ(db.integer("SELECT count(*) FROM metadata;"), 2);
    EXPECT_EQ(db.text("SELECT value FROM metadata WHERE key='schema_name';"), "layout_sidecar");
    EXPECT_EQ(db.text("SELECT value FROM metadata WHERE key='schema_version';"), "1");
    EXPECT_TRUE(isCurrentSidecarSchema(db.get()));

    const SidecarSchemaRead read = readSidecarSchema(db.get());
    EXPECT_EQ(read.status, 0);
    EXPECT_FALSE(read.usedGeometryStoreDocumentLoader);
    EXPECT_TRUE(read.schemaRead && read.layoutRebuilt && read.metadataBuilt);
    EXPECT_EQ(read.phases,
              (std::vector<std::string>{"schema_read", "klayout_layout_rebuild", "display_metadata_build", "first_frame"}));
    EXPECT_EQ(read.message, "");

    // The savepoint nests inside a transaction of the caller.
    db.exec("BEGIN;");
    // SQLite refuses a BEGIN inside a transaction but allows a savepoint. The ROLLBACK after this
    // needs the caller's transaction to be still open.
    EXPECT_EQ(createSidecarSchema(db.get()).code, 0);
    db.exec("ROLLBACK;");
    EXPECT_EQ(db.integer("SELECT count(*) FROM metadata;"), 2);
}

TEST(SidecarSchema, WithoutConnection) {
    const SidecarSchemaResult result = createSidecarSchema(nullptr);
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.message, "invalid sqlite database");
    EXPECT_FALSE(isCurrentSidecarSchema(nullptr));
    EXPECT_EQ(readSidecarSchema(nullptr).status, 1);
    EXPECT_EQ(sqliteErrorText(nullptr), "invalid sqlite database");
}

TEST(SidecarSchema, AFailurePartWayLeavesNoTable) {
    tvtest::TempDir dir;
    {
        // A read-only file: the first CREATE fails inside the savepoint.
        { SqliteTestConnection create(dir / "ro.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, kPlain); }
        SqliteTestConnection db(dir / "ro.db", SQLITE_OPEN_READONLY, kPlain);
        const SidecarSchemaResult result = createSidecarSchema(db.get());
        EXPECT_EQ(result.code, 2);
        EXPECT_NE(result.message.find("readonly"), std::string::npos) << result.message;
        EXPECT_EQ(sidecarTableCount(db), 0);
        EXPECT_FALSE(isCurrentSidecarSchema(db.get()));
    }
    {
        // An index already named shape_attrs stops the script at its seventh
        // statement, after six tables were made.
        SqliteTestConnection db(dir / "clash.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, kPlain);
        // Tables and indexes share one namespace in SQLite, so CREATE TABLE shape_attrs fails on
        // this index.
        db.exec("CREATE TABLE other(x); CREATE INDEX shape_attrs ON other(x);");
        const SidecarSchemaResult result = createSidecarSchema(db.get());
        EXPECT_EQ(result.code, 2);
        EXPECT_NE(result.message.find("shape_attrs"), std::string::npos) << result.message;
        EXPECT_EQ(sidecarTableCount(db), 0);
        EXPECT_EQ(db.integer("SELECT count(*) FROM sqlite_master WHERE name='shape_attrs';"), 1) << "kept as it was";
        EXPECT_EQ(db.integer("SELECT count(*) FROM sqlite_master WHERE name LIKE 'idx_%';"), 0);
        // A savepoint opened outside a transaction starts one, and ROLLBACK TO alone leaves it
        // open; autocommit comes back once it is released or the whole transaction is rolled back.
        EXPECT_TRUE(sqlite3_get_autocommit(db.get())) << "no savepoint left open";
    }
}

TEST(SidecarSchema, OnlyTheExactMarkersAreCurrent) {
    struct Case {
        std::string name;
        std::string sql;  // run after the schema was created
        // Expected verdict; the status, loader flag, phases and message expected from the read are
        // derived from it.
        bool current;
    };
    // The markers compare as exact text: '1.0' and '01' equal 1 as numbers yet are rejected, while
    // a version set as the integer 1 is accepted.
    const std::vector<Case> cases = {
        {"as created", "", true},
        {"version 2", "UPDATE metadata SET value='2' WHERE key='schema_version';", false},
        {"version 1.0", "UPDATE metadata SET value='1.0' WHERE key='schema_version';", false},
        {"version 01", "UPDATE metadata SET value='01' WHERE key='schema_version';", false},
        {"version as the integer 1", "UPDATE metadata SET value=1 WHERE key='schema_version';", true},
        {"name with a trailing blank", "UPDATE metadata SET value='layout_sidecar ' WHERE key='schema_name';", false},
        {"name in upper case", "UPDATE metadata SET value='LAYOUT_SIDECAR' WHERE key='schema_name';", false},
        {"no marker rows", "DELETE FROM metadata;", false},
        {"no version row", "DELETE FROM metadata WHERE key='schema_version';", false},
        {"no metadata table", "DROP TABLE metadata;", false},
    };
    for (const Case& c : cases) {
        tvtest::TempDir dir;
        SqliteTestConnection db(dir / "g.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, kPlain);
        // A failure here ends the whole test, remaining cases included, since the checks below
        // mean nothing without a schema.
        ASSERT_EQ(createSidecarSchema(db.get()).code, 0) << c.name;
        if (!c.sql.empty()) db.exec(c.sql);
        EXPECT_EQ(isCurrentSidecarSchema(db.get()), c.current) << c.name;
        const SidecarSchemaRead read = readSidecarSchema(db.get());
        EXPECT_EQ(read.status, c.current ? 0 : 1) << c.name;
        EXPECT_EQ(read.usedGeometryStoreDocumentLoader, !c.current) << c.name;
        EXPECT_EQ(read.phases.empty(), !c.current) << c.name;
        EXPECT_EQ(read.message, c.current ? "" : kLegacySidecarMessage) << c.name;
    }
    // The loop compares the message with the constant itself, so the wording is pinned here.
    EXPECT_EQ(std::string(kLegacySidecarMessage),
              "legacy DB schema is not migrated in Phase 03; reimport the source GDS to create a layout sidecar DB.");
}

}  // namespace
