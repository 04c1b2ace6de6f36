#pragma once

#include <string>
#include <vector>

// Same length and equal strings, byte for byte, at every position.
bool stringVectorEquals(const std::vector<std::string>& a, const std::vector<std::string>& b);
