/*
 * Chooses the one root cell to import and derives its table and database names. buildPublishGroups
 * reads the loaded library and refills publishGroups; beginPublishGroup then makes one group
 * current, so it comes second. The group's visited set is used in place, through a pointer set
 * under traversalMutex.
 */
#include "GDS/GdsPublishGroups.h"

#include <algorithm>

#include "GDS/GDSReader.h"
#include "GDS/GdsHierarchy.h"
#include "GDS/GdsLibraryHelpers.h"
#include "GDS/LayoutBusinessSidecar.h"
#include "utils/DataPaths.h"

namespace {

bool isAsciiLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isAsciiDigit(unsigned char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string sanitizeCellTableName(const std::string& name) {
    if (name.empty()) return "Cell";
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(name.size());
    for (const char ch : name) {
        // char may be signed; without the cast a byte such as 0xC3 could index kHex with a
        // negative number.
        const auto c = static_cast<unsigned char>(ch);
        if (isAsciiLetter(c) || isAsciiDigit(c) || c == '_') {
            out += ch;
        } else {
            out += '_';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
            out += '_';
        }
    }
    const auto first = static_cast<unsigned char>(out.front());
    // Only a digit can fail here, as the loop emits nothing but letters, digits and "_": "7up"
    // becomes "Cell_7up".
    if (!isAsciiLetter(first) && first != '_') out.insert(0, "Cell_");
    return out;
}

// Unlike the table rule this one loses information: "a b" and "ab" both give "ab".
std::string sanitizeDatabaseNamePart(const std::string& name) {
    std::string out;
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (isAsciiLetter(c) || isAsciiDigit(c) || c == '-' || c == '_') {
            out += ch;
        } else if (c == '/') {
            out += '_';
        }
    }
    return out.empty() ? "Cell" : out;
}

void GDSReader::buildPublishGroups() {
    publishGroups.clear();
    const std::vector<std::string> tops = topCellNames(library);
    severalTopCells = tops.size() > 1;

    // The native build's sidecar names the root the user chose. The parked
    // layout is no test: the coordinator takes it away right after the build
    // and ingests later, with the sidecar still here.
    std::string root;
    bool hasRoot = false;
    if (nativeSidecar != nullptr) {
        // A sidecar root that is not a top cell gives no group, even if the library has exactly
        // one top cell.
        hasRoot = std::find(tops.begin(), tops.end(), nativeSidecar->activeRootName) != tops.end();
        if (hasRoot) root = nativeSidecar->activeRootName;
    } else if (tops.size() == 1) {
        root = tops.front();
        hasRoot = true;
    }
    if (!hasRoot || root.empty()) return;

    const std::string stem = databaseStem.empty() ? pathStem(sourcePath) : databaseStem;
    GdsPublishGroup group;
    group.topCellName = root;
    // With stem "chip", root "A/B" gives table base "A_2F_B" and database "chip_A_B" beside other
    // top cells, "Orig" and "chip" when alone.
    group.tableBase = severalTopCells ? sanitizeCellTableName(root) : "Orig";
    group.databaseName = severalTopCells ? stem + "_" + sanitizeDatabaseNamePart(root) : stem;
    group.targetName = group.databaseName;
    group.reachableCellNames = collectRootClosure(library, root);
    publishGroups.push_back(std::move(group));
}

void GDSReader::beginPublishGroup(GdsPublishGroup& group) {
    currentDatabaseName = group.stagedDatabaseName.empty() ? group.databaseName : group.stagedDatabaseName;
    {
        std::lock_guard<std::mutex> lock(traversalMutex);
        // The pointer leads into the group, so the group must stay alive and in place while it is
        // current.
        activeVisitedCells = &group.visitedCells;
    }
    logStage("import.gds.group.start", 0.0, {{"topCellName", group.topCellName}, {"dbName", group.databaseName}});
}
