#pragma once

// The engine's settings as Python classes, GridSettings and SearchSettings:
// one read/write property per setting under its Python name, the defaults
// those of the C++ structs. The package's functions take their keyword
// arguments from these classes' properties, so a setting is named here alone.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace cloudreg::python {

namespace py = pybind11;

// A Python float rounded to the nearest float, as the program rounds the
// double it reads from a setting's text; beyond the largest float that is an
// infinity, said here rather than left to a conversion the language leaves
// undefined.
float narrow(double value);

// The Python name of a setting the engine names by its configuration-file
// key ("MSEThresh": "mse_threshold"), or an alignment option's name with '_'
// for '-' ("max-angle": "max_angle").
std::string pythonName(const std::string& key);

// Python's data-class habits for a bound class whose properties are
// `fields`, in order: __match_args__ (their names, as a data class has), a
// repr naming each, equality field by field, and a hash of them when
// `hashable` (read-only classes).
void addFieldMethods(const py::object& type, const std::vector<const char*>& fields, bool hashable);

// What a setting holds, by which the package checks what it is given:
// "bool", "int32", "int64", "uint64", "float", "triple" (x, y, z), or
// "optional " and one of those (None for the choice of the rules).
template <typename Value>
struct Kind {
    static std::string name() {
        if constexpr (std::is_same_v<Value, bool>) {
            return "bool";
        } else if constexpr (std::is_same_v<Value, int32_t>) {
            return "int32";
        } else if constexpr (std::is_same_v<Value, int64_t>) {
            return "int64";
        } else if constexpr (std::is_same_v<Value, uint64_t>) {
            return "uint64";
        } else {
            static_assert(std::is_same_v<Value, double>, "a setting of another type has no kind");
            return "float";
        }
    }
};
template <typename Value>
struct Kind<std::optional<Value>> {
    static std::string name() { return "optional " + Kind<Value>::name(); }
};

// A settings class's properties, in order, with their kinds: the class gets
// the data-class habits of addFieldMethods and KINDS, {name: kind}.
struct FieldList {
    std::vector<const char*> names;
    std::vector<std::string> kinds;

    void add(const char* name, std::string kind) {
        names.push_back(name);
        kinds.push_back(std::move(kind));
    }
    void finish(const py::object& type) const;
};


}  // namespace cloudreg::python
