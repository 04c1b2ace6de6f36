#pragma once

// Small layouts more than one test binary builds its cases on.

#include <string>

namespace tvtest {

// TOP: two squares on layer 2 and a 3 x 2 array of LEAF (a rectangle on layer 1,
// a triangle on layer 3) turned 90 degrees and mirrored, so each LEAF shape has
// six occurrences.
std::string turnedArrayGdsStream();

}  // namespace tvtest
