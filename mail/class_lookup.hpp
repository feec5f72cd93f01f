// cls.name for a loop that calls it once per item. Python looks the name up
// again at every use, so that a callee that rebinds it (on the class, a base
// or the metaclass) is obeyed from the next item on; this does the lookup
// again only where it could give something else. A type's version tag
// changes whenever its attributes or those of its bases do, so while the
// tags of the class and of its metaclass stand, a lookup that found the
// class's own attribute as it is (no descriptor, nothing on the metaclass)
// would find the same object again.
#pragma once

#include "ref.hpp"

namespace mail {

class RepeatedClassLookup {
public:
    /// The lookups of `name` (borrowed, held by the caller) on `cls`
    /// (borrowed, held by the caller for as long as this lives).
    RepeatedClassLookup(PyObject *cls, PyObject *name) : cls_(cls), name_(name) {}

    /// cls.name, as getattr(cls, name) gives it; new reference.
    Ref get();

private:
    PyObject *cls_;
    PyObject *name_;
    Ref found_;  // what the last lookup found, where it can be kept
    unsigned int class_tag_ = 0;
    unsigned int meta_tag_ = 0;
};

}  // namespace mail
