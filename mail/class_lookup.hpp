// cls.name for a loop that calls it once per item. Python looks the name up
// again at every use, so that a callee that rebinds it (on the class, a base
// or the metaclass) is obeyed from the next item on; this does the lookup
// again only where it could give something else. A type's version tag
// changes whenever its attributes or those of its bases do, so while the
// tags of the class and of its metaclass stand, the class's own attribute
// (with nothing of its name on the metaclass) is the same object, and a
// lookup would give the same: the attribute itself when it is no
// descriptor, or, for a built-in classmethod of a Python function, a bound
// method of the same function to the same class, which the lookup keeps.
#pragma once

#include "compat.hpp"
#include "ref.hpp"

#include <atomic>

namespace mail {

/// The type's version tag, 0 when it has none; another thread may change
/// it meanwhile.
inline unsigned int version_tag(PyTypeObject *type)
{
    return std::atomic_ref<unsigned int>(type->tp_version_tag).load(std::memory_order_relaxed);
}

/// The version tags of a class and of its metaclass, read together.
struct ClassTags {
    unsigned int class_tag = 0;
    unsigned int meta_tag = 0;

    static ClassTags of(PyTypeObject *type) { return {version_tag(type), version_tag(Py_TYPE(type))}; }

    /// Both types have a tag (0 is none: the type changed and has no new
    /// tag yet).
    bool tagged() const { return class_tag != 0 && meta_tag != 0; }

    /// Tagged, and the tags of `earlier`: neither type has changed since.
    bool same_as(const ClassTags &earlier) const
    {
        return tagged() && class_tag == earlier.class_tag && meta_tag == earlier.meta_tag;
    }
};

/// Whether getattr(cls, name) is type.__getattribute__'s lookup: `cls` is a
/// class whose metaclass looks attributes up as type does.
inline bool looked_up_as_type(PyObject *cls)
{
    return PyType_Check(cls) && Py_TYPE(cls)->tp_getattro == PyType_Type.tp_getattro;
}

/// `name` in the MRO of `type`, where its metaclass holds nothing of that
/// name: what type.__getattribute__ then binds, or gives as it is. A strong
/// reference (another thread may change either type meanwhile), or empty
/// with no error. Inline: parse_payload asks it for every attachment.
inline Ref class_attribute(PyTypeObject *type, PyObject *name)
{
#if MAIL_TYPE_LOOKUP_REF
    if (steal(_PyType_LookupRef(Py_TYPE(type), name)))
        return Ref();
    return steal(_PyType_LookupRef(type, name));
#else
    if (_PyType_Lookup(Py_TYPE(type), name) != nullptr)
        return Ref();
    return incref(_PyType_Lookup(type, name));
#endif
}

class RepeatedClassLookup {
public:
    /// The lookups of `name` (borrowed, held by the caller) on `cls`
    /// (borrowed, held by the caller for as long as this lives);
    /// `classmethod_callable_offset` as classmethod_layout.hpp gives it.
    RepeatedClassLookup(PyObject *cls, PyObject *name, Py_ssize_t classmethod_callable_offset)
        : cls_(cls), name_(name), callable_offset_(classmethod_callable_offset)
    {
    }

    /// cls.name, as getattr(cls, name) gives it; new reference.
    Ref get();

private:
    bool kept_still_holds() const;
    bool keepable(PyObject *attribute, PyObject *value) const;

    PyObject *cls_;
    PyObject *name_;
    Py_ssize_t callable_offset_;
    Ref found_;        // what the last lookup gave, if it can be kept
    Ref classmethod_;  // the classmethod that found_ is a binding of, if any
    // The tags of the last lookup; with no found_, what they found could not
    // be kept.
    ClassTags tags_;
};

}  // namespace mail
