#pragma once

#include <ostream>

#include "cloudreg/Registration.h"
#include "cloudreg/Settings.h"

namespace cloudreg {

// The ICP refinement may leave the searched cubes, and a pose it reaches is
// reported all the same; a line on standard error says so, since the
// search's proof covers the cubes only.
void warnIfOutsideCubes(std::ostream& warnings, const Pose& pose, const SearchSettings& search);

}  // namespace cloudreg
