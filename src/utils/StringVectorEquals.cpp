/*
 * Compares two string lists with the vector's own equality; order counts, and two empty lists are
 * equal.
 */
#include "utils/StringVectorEquals.h"

bool stringVectorEquals(const std::vector<std::string>& a, const std::vector<std::string>& b) { return a == b; }
