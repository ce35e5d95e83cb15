#pragma once

#include <cstdint>
#include <iostream>
#include <string>

#include "config/KeyValueConfig.h"
#include "registration/RegistrationSolver.h"

// Reads `configFName`, writes the twelve registration settings into the solver
// (a missing key reads as 0) and prints the CONFIG block on `out`. A file that
// cannot be opened ends the process with status -2.
void loadSettings(RegistrationSolver& solver, const std::string& configFName,
                  std::ostream& out = std::cout);

// The part of loadSettings after the file is read: converts the table's values
// into the solver and prints the CONFIG block. Looking the twelve keys up adds
// the missing ones to `config`, empty, which is how they come to be listed.
void applySettings(RegistrationSolver& solver, KeyValueConfig& config, std::ostream& out = std::cout);

// The number of data points that enter every error sum, computed exactly as
// the solver's initialize computes it: single precision, truncated toward zero.
// 0 whenever the trimmed product is below one point, including non-numbers.
int32_t inlierCountFor(float trimFraction, bool trimEnabled, int32_t dataCount);

// Settings that would make a run meaningless or impossible, found before any
// work is done. Each gives the empty text when the settings are usable, and
// otherwise one line naming the key, its value and what is wrong.
std::string findGridSettingProblem(const RegistrationSolver& solver, const std::string& configFName);
std::string findSearchSettingProblem(const RegistrationSolver& solver, const std::string& configFName);
std::string findTrimSettingProblem(const RegistrationSolver& solver, int32_t dataCount,
                                   const std::string& configFName);

// Prints a non-empty problem on `messages` and ends the process with status -2,
// the status of every configuration failure.
void rejectSettingProblem(const std::string& problem, std::ostream& messages = std::cout);
