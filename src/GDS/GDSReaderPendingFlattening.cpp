// PENDING-FLATTENING: placeholders until the flattening lands; removed then.
#include <algorithm>

#include "GDS/GDSReader.h"
#include "GDS/GdsHierarchy.h"
#include "GDS/GdsLibraryHelpers.h"
#include "GDS/PreparedLayoutGeometry.h"
#include "db/TarveloShapes.h"
#include "utils/DataPaths.h"

// Settles which one root cell gets published and collects its names and its closure of reachable
// cells into a single publish group, which the write then walks; no group comes out when no root
// can be settled.
void GDSReader::buildPublishGroups() {
    publishGroups.clear();
    const std::vector<std::string> tops = topCellNames(library);
    severalTopCells = tops.size() > 1;
    std::string root;
    if (preparedNativeLayout) {
        // A prepared root that is not among the library's top cells leaves root empty, so no group
        // is made.
        if (std::find(tops.begin(), tops.end(), preparedNativeLayout->rootCellName) != tops.end())
            root = preparedNativeLayout->rootCellName;
    } else if (tops.size() == 1) {
        root = tops.front();
    }
    if (root.empty()) return;
    GdsPublishGroup group;
    group.topCellName = root;
    // With the stem "chip" and one top cell the database is "chip"; with tops A and B and A chosen
    // it is "chip_A".
    group.databaseName = pathStem(sourcePath) + (severalTopCells ? "_" + root : std::string());
    group.targetName = group.databaseName;
    group.tableBase = severalTopCells ? root : "Orig";
    group.reachableCellNames = collectRootClosure(library, root);
    publishGroups.push_back(std::move(group));
}

void GDSReader::traverseGroups() {
    if (publishGroups.empty()) buildPublishGroups();
}

void GDSReader::finalizeGroupWrites(std::size_t) { layerWriters.clear(); }

void GDSReader::finalizeWrites() { layerWriters.clear(); }
