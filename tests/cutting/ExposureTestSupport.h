#pragma once

// Rings, WKB blobs and area sums shared by the exposure geometry tests.

#include <sqlite3.h>

#include <bit>
#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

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
    unsigned __int128 magnitude = negative ? -static_cast<unsigned __int128>(value) : static_cast<unsigned __int128>(value);
    std::string digits;
    while (magnitude != 0) {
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

// Hand-made WKB, so that the reader is fed what no writer of ours produces.
class WkbWriter {
public:
    explicit WkbWriter(bool littleEndian = true) : little_(littleEndian) {}
    WkbWriter& byte(std::uint8_t value) {
        bytes_.push_back(static_cast<char>(value));
        return *this;
    }
    WkbWriter& order() { return byte(little_ ? 1 : 0); }
    WkbWriter& u32(std::uint32_t value) {
        for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<char>(value >> (little_ ? 8 * i : 8 * (3 - i))));
        return *this;
    }
    WkbWriter& f64(double value) {
        const auto bits = std::bit_cast<std::uint64_t>(value);
        for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<char>(bits >> (little_ ? 8 * i : 8 * (7 - i))));
        return *this;
    }
    WkbWriter& ring(const std::vector<std::pair<double, double>>& points) {
        u32(static_cast<std::uint32_t>(points.size()));
        for (const auto& [x, y] : points) f64(x).f64(y);
        return *this;
    }
    // A Polygon of the given rings, each written as given (closing point included).
    WkbWriter& polygon(const std::vector<std::vector<std::pair<double, double>>>& rings) {
        order().u32(3).u32(static_cast<std::uint32_t>(rings.size()));
        for (const auto& r : rings) ring(r);
        return *this;
    }
    const std::string& bytes() const { return bytes_; }

private:
    bool little_;
    std::string bytes_;
};

using Points = std::vector<std::pair<double, double>>;

inline std::string polygonWkb(const Points& points, bool littleEndian = true) {
    return WkbWriter(littleEndian).polygon({points}).bytes();
}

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
        return readExposureRingColumn(statement, 0);
    }

private:
    sqlite3* db_ = nullptr;
};

}  // namespace exposuretest
