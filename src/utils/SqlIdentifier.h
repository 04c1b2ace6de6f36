#pragma once

#include <string>

// Not empty, an ASCII letter or "_" first, then ASCII letters, digits and "_".
// Lives below every library that builds SQL from names (the display model
// checks table names too, and it sits below the database layer).
bool isValidSqlIdentifier(const std::string& name);
