/*
 * Follows the JSON parser's events and takes each entity and cell out of the document as soon as
 * its object ends, so the tree never holds the whole pattern. Objects end from the inside out:
 * entities gather in pendingEntities until the enclosing cell ends and claims them. After parsing,
 * checkEbwPattern verifies what needs the complete file, such as layers, names and references, and
 * finds the top cells. What is left of the JSON travels on as the pattern's document.
 */
#include "import/EbwPatternReader.h"

#include <bitset>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

#include "import/EbwFieldReaders.h"

namespace {

using Event = nlohmann::json::parse_event_t;

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

void takeCell(EbwParseState& state, const nlohmann::json& object) {
    if (readEbwInteger(object, "EntityType") != kEbwCellEntityType) fail("Invalid Cell/EntityList");
    const auto name = object.find("CellName");
    if (name == object.end() || !name->is_string()) fail("Invalid Cell/EntityList");
    // Every entity object was dropped as it ended, so whatever is left in the
    // list (a nested array, say) was never read as an entity.
    const auto list = object.find("EntityList");
    if (list == object.end() || !list->is_array() || !list->empty()) fail("Invalid Cell/EntityList");
    const std::uint64_t handle = readEbwInteger(object, "Handle");
    const std::string& text = name->get_ref<const std::string&>();
    // Cells and entities share state.handles, so a cell cannot reuse an entity's handle either.
    if (handle == 0 || text.empty() || text.find('\0') != std::string::npos || !state.handles.insert(handle).second) {
        fail("Invalid/duplicate Cell Handle/name");
    }
    EbwCell cell;
    cell.handle = handle;
    cell.name = text;
    cell.entities = std::move(state.pendingEntities);
    // A moved-from vector has no guaranteed contents, so it is emptied before the next cell's
    // entities arrive.
    state.pendingEntities.clear();
    state.cells.push_back(std::move(cell));
}

void takeEntity(EbwParseState& state, const nlohmann::json& object) {
    EbwEntity entity = parseEbwEntity(object);
    if (!state.handles.insert(entity.handle).second) fail("Duplicate entity Handle");
    state.pendingEntities.push_back(std::move(entity));
    ++state.entityCount;
}

}  // namespace

void EbwKeySet::clear() {
    // The strings in small_ stay for their buffers; only the first smallCount_ of them are
    // members.
    smallCount_ = 0;
    large_.clear();
}

bool EbwKeySet::insert(const std::string& key) {
    // A non-empty large_ marks that the set has outgrown the linear list.
    if (!large_.empty()) return large_.insert(key).second;
    for (std::size_t i = 0; i < smallCount_; ++i) {
        if (small_[i] == key) return false;
    }
    if (smallCount_ < kLinearLimit) {
        if (smallCount_ == small_.size()) small_.emplace_back();
        small_[smallCount_++] = key;  // reuses the buffer an earlier object left
        return true;
    }
    // The scan above has shown the key to be new, so the last insert succeeds. Copying instead of
    // moving leaves the small buffers for later objects.
    large_.insert(small_.begin(), small_.begin() + static_cast<std::ptrdiff_t>(smallCount_));
    smallCount_ = 0;
    return large_.insert(key).second;
}

bool onEbwParseEvent(EbwParseState& state, int depth, Event event, nlohmann::json& value) {
    if (state.cancel && state.cancel()) fail("EBW import cancelled");
    if (depth > kEbwMaxDepth) fail("Unexpected EBW nesting");
    if (event == Event::object_start) {
        // An object starts one depth above its keys: the root starts at 0 and its keys arrive at
        // 1. An object starting at kEbwMaxDepth therefore needs a slot at kEbwMaxDepth + 1.
        state.seenKeys[static_cast<std::size_t>(depth) + 1].clear();
    } else if (event == Event::key) {
        const std::string& key = value.get_ref<const std::string&>();
        // The parser itself would quietly let a later duplicate replace the earlier value.
        if (!state.seenKeys[static_cast<std::size_t>(depth)].insert(key)) fail("Duplicate JSON key: " + key);
        if (depth == 1) {
            state.topLevelKey = key;
            state.inCellList = key == "CellList";
        }
    }
    if (!state.inCellList) return true;
    // Within the expected layout the list is at depth 1, a cell at 2, its EntityList at 3 and an
    // entity at 4. Value events report scalars, which are refused where an object belongs.
    if (event == Event::value && (depth == 2 || depth == 4)) fail("CellList/EntityList must contain objects");
    // Depth alone decides: under "CellList" an object ending at 4 is an entity
    // of the pending list whichever member of its cell holds it.
    if (event == Event::object_end && depth == 4) {
        takeEntity(state, value);
        // Returning false makes the parser discard the object, which is why takeCell expects an
        // empty EntityList.
        return false;
    }
    if (event == Event::object_end && depth == 2) {
        takeCell(state, value);
        return false;
    }
    return true;
}

EbwPattern checkEbwPattern(EbwParseState& state, nlohmann::json& document) {
    const auto cellList = document.is_object() ? document.find("CellList") : document.end();
    // Entities still pending here were never claimed by a cell object.
    if (cellList == document.end() || !cellList->is_array() || state.cells.empty() || !state.pendingEntities.empty()) {
        fail("Missing CellList");
    }
    const auto layerList = document.find("LayerList");
    if (layerList == document.end() || !layerList->is_array()) fail("Missing LayerList");

    EbwPattern pattern;
    std::bitset<kEbwMaxLayer + 1> declared;
    for (const auto& layer : *layerList) {
        const std::uint64_t id = readEbwInteger(layer, "LayerID");
        // The range test must come before declared.test, which throws its own exception for an id
        // beyond the bitset.
        if (id > static_cast<std::uint64_t>(kEbwMaxLayer) || declared.test(id)) fail("Invalid/duplicate layer");
        declared.set(id);
        pattern.layers.insert(static_cast<std::int32_t>(id));
    }

    std::unordered_set<std::string_view> names;
    // All handles are indexed before any reference is checked, so a cell may refer to one later in
    // the file. names holds views into state.cells, which must not change meanwhile.
    for (std::size_t i = 0; i < state.cells.size(); ++i) {
        pattern.cellIndexByHandle.emplace(state.cells[i].handle, i);
        if (!names.insert(state.cells[i].name).second) fail("Duplicate CellName");
    }

    std::unordered_set<std::uint64_t> referenced;
    for (const EbwCell& cell : state.cells) {
        for (const EbwEntity& entity : cell.entities) {
            if (!declared.test(static_cast<std::size_t>(entity.layer))) fail("Entity references missing layer");
            if (entity.entityType == static_cast<std::int32_t>(EbwEntityType::CellReference)) {
                if (!pattern.cellIndexByHandle.contains(entity.cellHandle)) fail("Missing referenced Cell");
                referenced.insert(entity.cellHandle);
            }
        }
    }
    // A top cell is one that no reference names. Cells in a cycle never qualify, so the list can
    // end up empty.
    for (std::size_t i = 0; i < state.cells.size(); ++i) {
        if (!referenced.contains(state.cells[i].handle)) pattern.topCells.push_back(i);
    }
    pattern.cells = std::move(state.cells);
    state.cells.clear();
    pattern.document = std::move(document);
    return pattern;
}

EbwPattern readEbwPattern(std::istream& in, const EbwImportOptions& options, EbwImportResult& result) {
    EbwParseState state;
    state.cancel = options.cancel;
    nlohmann::json document = nlohmann::json::parse(
        in,
        [&state](int depth, Event event, nlohmann::json& value) { return onEbwParseEvent(state, depth, event, value); },
        /*allow_exceptions=*/true, /*ignore_comments=*/false);
    EbwPattern pattern = checkEbwPattern(state, document);
    result.entityCount = state.entityCount;
    return pattern;
}
