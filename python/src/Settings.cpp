/*
 * Binds the two settings structs and records, while doing so, which engine key belongs to which
 * Python name. Each call on Fields defines a property, adds its name and kind to a FieldList and,
 * where there is a key, an entry to the list behind keyNames. That list is shared by both classes;
 * pythonName searches it, and addSettings publishes it as SETTING_KEYS once both classes are
 * bound.
 */
#include "python/src/Settings.h"

#include <pybind11/stl.h>

#include <array>
#include <cmath>
#include <utility>

#include "cloudreg/Settings.h"
#include "config/SettingKeys.h"

namespace cloudreg::python {

namespace {

// Engine keys and the Python names of their settings; a key of one axis of a
// triple ("rotMinX") names its component.
struct KeyName {
    std::string key;
    std::string name;
    // -1 marks a key that names a whole setting; 0, 1 and 2 are the x, y and z of a triple.
    int component = -1;
};

// Created on first use and filled by addSettings. Until that has run the list is empty, and
// pythonName can only swap dashes.
std::vector<KeyName>& keyNames() {
    static std::vector<KeyName> names;
    return names;
}

// The properties of a settings struct, each a setting under its Python name
// and, for those the engine checks, its engine key.
template <typename Settings>
class Fields {
public:
    explicit Fields(py::class_<Settings>& type) : type_(type) {}

    // Held in single precision, given and read as a Python float.
    Fields& real(const char* name, float Settings::*member, const char* key) {
        // Setting goes through narrow, so reading a property back gives the rounded value: 0.1
        // returns as about 0.100000001.
        type_.def_property(
            name, [member](const Settings& s) { return static_cast<double>(s.*member); },
            [member](Settings& s, double value) { s.*member = narrow(value); });
        return add(name, "float", key);
    }

    // x, y, z in single precision; `key` + "X", "Y", "Z" are the engine's.
    Fields& triple(const char* name, float (Settings::*member)[3], const char* key) {
        // The getter builds a new tuple, so a single axis cannot be changed in place; the whole
        // triple is assigned. The setter's std::array accepts a sequence of exactly three numbers.
        type_.def_property(
            name,
            [member](const Settings& s) {
                const float* v = s.*member;
                return py::make_tuple(static_cast<double>(v[0]), static_cast<double>(v[1]), static_cast<double>(v[2]));
            },
            [member](Settings& s, const std::array<double, 3>& value) {
                for (size_t a = 0; a < 3; ++a) (s.*member)[a] = narrow(value[a]);
            });
        // Bypasses the private add because one name here goes with three keys, not one.
        fields_.add(name, "triple");
        for (int a = 0; a < 3; ++a) {
            keyNames().push_back({std::string(key) + "XYZ"[a], name, a});
        }
        return *this;
    }

    // For members whose own type Python can hold unchanged. A float member does not compile here,
    // as Kind has no name for it, and must go through real. Without a key the setting is left out
    // of SETTING_KEYS.
    template <typename Value>
    Fields& plain(const char* name, Value Settings::*member, const char* key = nullptr) {
        type_.def_readwrite(name, member);
        return add(name, Kind<Value>::name(), key);
    }

    // Has to end the chain: the names are copied at this point, so a property added later would be
    // missing from the repr, equality and KINDS.
    void finish() { fields_.finish(type_); }

private:
    Fields& add(const char* name, std::string kind, const char* key) {
        fields_.add(name, std::move(kind));
        if (key != nullptr) keyNames().push_back({key, name, -1});
        return *this;
    }

    py::class_<Settings>& type_;
    FieldList fields_;
};

py::tuple fieldValues(const py::handle& self, const py::tuple& fields) {
    py::list values;
    for (const py::handle& field : fields) values.append(self.attr(field));
    return py::tuple(values);
}

}  // namespace

float narrow(double value) {
    // This is 2^128 - 2^103, halfway between the largest float and the next step. The tie itself
    // rounds to even, hence to infinity, which is why the test uses >=. So 1e39 gives infinity and
    // -1e39 minus infinity, while a value just above the largest float but below this limit still
    // rounds down to it. NaN fails the test and passes through the cast.
    constexpr double kRoundsToInfinity = 0x1.ffffffp127;  // the largest float and half a step
    if (std::fabs(value) >= kRoundsToInfinity) {
        return std::signbit(value) ? -HUGE_VALF : HUGE_VALF;
    }
    return static_cast<float>(value);
}

// Matches the key exactly, case included. An unknown key is no error: it comes back with its
// dashes replaced.
std::string pythonName(const std::string& key) {
    for (const KeyName& known : keyNames()) {
        if (key == known.key) return known.name;
    }
    std::string name = key;
    for (char& c : name) {
        if (c == '-') c = '_';
    }
    return name;
}

void addFieldMethods(const py::object& type, const std::vector<const char*>& names, bool hashable) {
    py::list list;
    for (const char* name : names) list.append(name);
    // Each function below captures this tuple by value and so keeps the names alive after this
    // call.
    const py::tuple fields(list);
    type.attr("__match_args__") = fields;
    type.attr("__repr__") = py::cpp_function(
        [fields](const py::object& self) {
            // The name is taken from the object's own type, so a Python subclass prints under its
            // own name.
            std::string text = py::str(py::type::of(self).attr("__name__")).cast<std::string>() + "(";
            for (size_t i = 0; i < fields.size(); ++i) {
                if (i > 0) text += ", ";
                text += fields[i].cast<std::string>() + "=" + py::repr(self.attr(fields[i])).cast<std::string>();
            }
            return text + ")";
        },
        py::is_method(type));
    type.attr("__eq__") = py::cpp_function(
        [fields](const py::object& self, const py::object& other) -> py::object {
            // NotImplemented lets Python ask the other operand, and then fall back to identity,
            // instead of raising for an unrelated type.
            if (!py::isinstance(other, py::type::of(self)))
                return py::reinterpret_borrow<py::object>(Py_NotImplemented);
            return py::bool_(fieldValues(self, fields).equal(fieldValues(other, fields)));
        },
        py::is_method(type));
    // Hash and equality are computed from the same tuple of values, so equal objects hash alike.
    if (hashable) {
        type.attr("__hash__") =
            py::cpp_function([fields](const py::object& self) { return py::hash(fieldValues(self, fields)); },
                             py::is_method(type));
    } else {
        // Settings can be changed after creation, which would shift a hash built from their
        // values. Assigning __eq__ to a finished class does not remove the inherited __hash__, so
        // it is cleared by hand.
        type.attr("__hash__") = py::none();
    }
}

void FieldList::finish(const py::object& type) const {
    addFieldMethods(type, names, false);
    py::dict byName;
    // names and kinds run in parallel because FieldList::add appends to both; the dict keeps the
    // order of the properties.
    for (size_t i = 0; i < names.size(); ++i) byName[names[i]] = kinds[i];
    type.attr("KINDS") = byName;
}

void addSettings(py::module_& module) {
    py::class_<GridSettings> grid(module, "GridSettings", "The distance grid's settings (cloudreg/Settings.h)");
    grid.def(py::init<>());
    // The order of the chain is the order of __match_args__ and of the repr.
    Fields<GridSettings>(grid)
        .plain("grid_size", &GridSettings::gridSize, keys::kGridSize)
        .plain("expand_factor", &GridSettings::expandFactor, keys::kExpandFactor)
        .plain("threads", &GridSettings::threads)
        .finish();

    py::class_<SearchSettings> search(module, "SearchSettings", "The search's settings (cloudreg/Settings.h)");
    search.def(py::init<>());
    Fields<SearchSettings>(search)
        .real("mse_threshold", &SearchSettings::mseThreshold, keys::kMseThreshold)
        .triple("rotation_min", &SearchSettings::rotationMin, keys::kRotationMin)
        .real("rotation_width", &SearchSettings::rotationWidth, keys::kRotationWidth)
        .triple("translation_min", &SearchSettings::translationMin, keys::kTranslationMin)
        .real("translation_width", &SearchSettings::translationWidth, keys::kTranslationWidth)
        .real("trim_fraction", &SearchSettings::trimFraction, keys::kTrimFraction)
        .plain("threads", &SearchSettings::threads)
        .plain("honest_bounds", &SearchSettings::honestBounds)
        .plain("parent_bound", &SearchSettings::parentBound)
        .plain("lower_bound_first", &SearchSettings::lowerBoundFirst)
        .plain("multi_start", &SearchSettings::multiStartIcp)
        .plain("strict", &SearchSettings::strict)
        .plain("separation", &SearchSettings::separation)
        .real("separation_angle", &SearchSettings::separationAngle, "separationAngle")
        .finish();

    // The engine's keys (those of a configuration file among them) and the
    // settings they name: {key: (name, component or None)}.
    py::dict keys;
    // Runs after both chains above, since they are what fills the list.
    for (const KeyName& known : keyNames()) {
        keys[known.key.c_str()] = py::make_tuple(known.name, known.component < 0
                                                                 ? py::object(py::none())
                                                                 : py::object(py::int_(known.component)));
    }
    module.attr("SETTING_KEYS") = keys;
}

}  // namespace cloudreg::python
