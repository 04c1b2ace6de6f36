#pragma once

// Layer order and the index read-back used by a tab's layer commands.

#include <cstdint>
#include <string>
#include <vector>

class MultilayersDesc;
class RenderShapeIndex;

// The requested layers the index knows, in requested order and each once,
// then every other layer of the index in its current order: always a
// permutation of the index's layers.
std::vector<std::uint8_t> mergeLayerOrder(const RenderShapeIndex& index, const std::vector<std::uint8_t>& requested);

// True when the first workspace-index entry of that database, layer set and
// descriptor type holds exactly this descriptor (compared as JSON text).
bool verifyIndexedDescriptor(const std::string& databaseName, const std::string& layerSetName,
                             const MultilayersDesc& descriptor);
