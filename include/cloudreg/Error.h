#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace cloudreg {

/// Base of every exception the library throws on purpose. `what()` is one line
/// without a line end. The library never prints and never ends the process:
/// whatever goes wrong reaches the caller as one of these (or as
/// std::bad_alloc for an ordinary allocation that the machine refuses).
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// A setting the engine cannot work with. `key()` is the setting's name as the
/// configuration file spells it ("MSEThresh", "distTransSize", ...), `value()`
/// the value as the engine holds it, written as a stream writes it, and
/// `problem()` what is wrong ("must be a finite number above 0").
/// `what()` reads "Invalid setting KEY = VALUE: PROBLEM".
class InvalidSetting : public Error {
public:
    InvalidSetting(std::string key, std::string value, std::string problem)
        : Error("Invalid setting " + key + " = " + value + ": " + problem),
          key_(std::move(key)),
          value_(std::move(value)),
          problem_(std::move(problem)) {}

    const std::string& key() const noexcept { return key_; }
    const std::string& value() const noexcept { return value_; }
    const std::string& problem() const noexcept { return problem_; }

private:
    std::string key_;
    std::string value_;
    std::string problem_;
};

/// A point cloud the engine cannot work with. `cloud()` is "model" or "data",
/// `problem()` what is wrong ("all points coincide, so the distance grid would
/// have no extent"). `what()` reads "Invalid CLOUD cloud: PROBLEM".
class InvalidCloud : public Error {
public:
    InvalidCloud(std::string cloud, std::string problem)
        : Error("Invalid " + cloud + " cloud: " + problem), cloud_(std::move(cloud)), problem_(std::move(problem)) {}

    const std::string& cloud() const noexcept { return cloud_; }
    const std::string& problem() const noexcept { return problem_; }

private:
    std::string cloud_;
    std::string problem_;
};

/// Memory for the distance grid or a matrix could not be allocated, or its
/// size does not even fit 64 bits. `what()` says which block and how large
/// ("Cannot allocate a distance grid of 300 x 300 x 300 cells (1080000000 bytes)").
class OutOfMemory : public Error {
public:
    using Error::Error;
};

/// A matrix operation on shapes that do not agree, or a division by zero. The
/// engine's own use never does this; it signals a fault in the engine, not in
/// the input ("Trying to add matrices of size (3x3) and (2x2)").
class MatrixError : public Error {
public:
    using Error::Error;
};

}  // namespace cloudreg
