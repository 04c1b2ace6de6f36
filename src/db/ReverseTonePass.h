#pragma once

// Which reverse-tone pass step 11 runs, for the whole process. The product
// runs the fast pass: each sub field's pieces read once from their blobs and
// united in exact integers, the cell less their union written once. The pass
// it replaced, which asks SpatiaLite one difference per piece, stays as the
// reference the fast one is held to; tests and benchmarks switch to it here.
// The fast pass leaves to the reference each sub field it cannot answer as
// the reference would, and counts it (Fallback::ReverseCellByReference).

void setReverseToneReference(bool on);
bool reverseToneReference();
