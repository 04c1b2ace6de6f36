#pragma once

// Reads one EBW pattern file (a JSON object with "CellList" and "LayerList")
// in a single streaming pass:
//   1. nlohmann-json parses the bytes and calls onEbwParseEvent for every
//      event, with the depth of the event's key or value (the root object
//      starts at depth 0, a cell at 2, an entity at 4);
//   2. under "CellList", an object ending at depth 4 becomes an EbwEntity of
//      the pending list and one ending at depth 2 an EbwCell that takes the
//      pending list over; both are dropped from the document at once, so the
//      document never grows with the cells;
//   3. the file-level checks run over what the parse collected.
// Every broken rule throws std::runtime_error with one English message; JSON
// syntax and encoding errors throw the library's own exception. Nothing is
// skipped or repaired.

#include <array>
#include <cstdint>
#include <functional>
#include <istream>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "import/EbwEntity.h"
#include "import/EbwImport.h"

// Deeper events are refused, which also bounds the document the parser builds.
inline constexpr int kEbwMaxDepth = 8;

// The keys seen in the object being read at one depth. Objects are small, so
// a few keys are compared in place; a large object switches to hashing, so a
// hostile file cannot make the check quadratic.
class EbwKeySet {
public:
    void clear();
    // False when the key was already there.
    bool insert(const std::string& key);

private:
    static constexpr std::size_t kLinearLimit = 32;
    std::vector<std::string> small_;
    std::size_t smallCount_ = 0;  // entries of small_ in use; the rest keep their buffers
    std::unordered_set<std::string> large_;
};

// What the parser callback works on during one read.
struct EbwParseState {
    std::function<bool()> cancel;
    std::array<EbwKeySet, kEbwMaxDepth + 2> seenKeys;  // by depth of the keys
    std::string topLevelKey;
    bool inCellList = false;  // topLevelKey is "CellList"
    std::unordered_set<std::uint64_t> handles;  // cells and entities share one namespace
    std::vector<EbwEntity> pendingEntities;     // of the cell being read
    std::vector<EbwCell> cells;
    std::uint64_t entityCount = 0;
};

// The parser callback: answers whether the library keeps the value.
bool onEbwParseEvent(EbwParseState& state, int depth, nlohmann::json::parse_event_t event, nlohmann::json& value);

// A read and checked pattern file: what the import's later stages use.
struct EbwPattern {
    std::vector<EbwCell> cells;  // file order
    std::set<std::int32_t> layers;  // declared in "LayerList"
    std::unordered_map<std::uint64_t, std::size_t> cellIndexByHandle;
    std::vector<std::size_t> topCells;  // cells no reference names, file order
    // The root object with "LayerList" and every other member; "CellList" is
    // an array from which every cell was taken.
    nlohmann::json document;
};

// Parses `in` and runs the file-level checks. options.cancel is asked at every
// parse event. On success result.entityCount is the number of entity objects
// read; on failure it throws and leaves result untouched.
EbwPattern readEbwPattern(std::istream& in, const EbwImportOptions& options, EbwImportResult& result);

// The file-level checks over a finished parse, in their fixed order; moves the
// parse state's cells and the document into the pattern.
EbwPattern checkEbwPattern(EbwParseState& state, nlohmann::json& document);
