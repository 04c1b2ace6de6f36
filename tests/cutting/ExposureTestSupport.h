/*
 * Helpers that let the exposure geometry tests compare results as text or exact 128-bit sums and
 * feed raw WKB to the column reader. Signed 128-bit values become decimal strings, which gtest can
 * compare and print. The blob reader owns its in-memory connection and prepares a fresh statement
 * for each read.
 */
#pragma once

// Rings, WKB blobs and area sums shared by the exposure geometry tests.

#include <sqlite3.h>

#include <bit>
#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../support/WkbTestWriter.h"
#include "cutting/ExposureGeometry.h"

namespace exposuretest {

inline std::string ringText(const ExposureRing& ring) {
    std::ostringstream out;
    for (const ExposurePoint& p : ring) out << "(" << p.x << "," << p.y << ")";
    return out.str();
}

inline std::string int128Text(__int128 value) {
    if (value == 0) return "0";
    const bool negative = value < 0;
    // Negates after the cast to unsigned, since the most negative value has no positive
    // counterpart in __int128 and negating it there would overflow.
    unsigned __int128 magnitude = negative ? -static_cast<unsigned __int128>(value) : static_cast<unsigned __int128>(value);
    std::string digits;
    while (magnitude != 0) {
        // The remainder gives the lowest digit first, so each digit goes in front: 120 builds up
        // as 0, 20, 120.
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
        magnitude /= 10;
    }
    return negative ? "-" + digits : digits;
}

inline __int128 piecesArea2(const std::vector<ExposureRing>& pieces) {
    __int128 sum = 0;
    for (const ExposureRing& piece : pieces) sum += ringArea2(piece);
    return sum;
}

using tvtest::polygonWkb;
using tvtest::Points;
using tvtest::WkbWriter;

// readExposureRingColumn on a blob bound to "SELECT ?" of an in-memory
// database; a null blob pointer binds NULL.
class BlobColumn {
public:
    BlobColumn() { sqlite3_open(":memory:", &db_); }
    ~BlobColumn() { sqlite3_close(db_); }
    BlobColumn(const BlobColumn&) = delete;
    BlobColumn& operator=(const BlobColumn&) = delete;

    ExposureRing read(const std::string* blob) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db_, "SELECT ?;", -1, &statement, nullptr);
        if (blob != nullptr) {
            sqlite3_bind_blob(statement, 1, blob->data(), static_cast<int>(blob->size()), SQLITE_TRANSIENT);
        }
        sqlite3_step(statement);
        struct Finalize {
            sqlite3_stmt* s;
            ~Finalize() { sqlite3_finalize(s); }
        } finalize{statement};
        // The return value is built before the local guard is destroyed, so the statement is still
        // on its row while the column is read.
        return readExposureRingColumn(statement, 0);
    }

private:
    sqlite3* db_ = nullptr;
};

}  // namespace exposuretest
