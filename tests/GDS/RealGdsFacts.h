#pragma once

// The record facts of the real GDSII files, written beside them by an
// independent counter (facts/gds_records.json).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <fstream>

#include "TestSupport.h"

inline nlohmann::json gdsFacts() {
    std::ifstream in(tvtest::realTestDataDir() / "facts" / "gds_records.json");
    EXPECT_TRUE(in) << "facts/gds_records.json";
    return nlohmann::json::parse(in);
}

// How many elements of a kind ("BOUNDARY", "SREF", ...) the file holds.
inline std::uint64_t elementCount(const nlohmann::json& facts, const char* kind) {
    const auto& elements = facts.at("elements");
    return elements.contains(kind) ? elements.at(kind).get<std::uint64_t>() : 0;
}
