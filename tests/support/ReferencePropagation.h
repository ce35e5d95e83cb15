#pragma once

#include "tests/support/CellArray3D.h"

namespace cloudreg {

// The two-sweep vector propagation written cell by cell, exactly in the order
// of its updates: every candidate is formed, measured with its own square root
// and compared as a float. It is slow (the row scans stride across the whole
// block) but has no cleverness to get wrong, so it is the answer that the
// optimised propagation is checked against and measured against.
//
// Every cell must hold the seed or the far record.
void propagateDistancesReference(CellArray3D& cells);

}  // namespace cloudreg
