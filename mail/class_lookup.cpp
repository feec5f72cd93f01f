#include "class_lookup.hpp"

#include "classmethod_layout.hpp"
#include "compat.hpp"

namespace mail {

bool RepeatedClassLookup::keepable(PyObject *attribute, PyObject *value) const
{
    if (attribute == value)
        return Py_TYPE(value)->tp_descr_get == nullptr;
    // A built-in classmethod binds its callable to the class; before 3.13
    // it binds through the callable's own __get__, which for a Python
    // function makes the same bound method.
    return callable_offset_ >= 0 && Py_IS_TYPE(attribute, &PyClassMethod_Type) && Py_IS_TYPE(value, &PyMethod_Type) &&
           PyMethod_GET_SELF(value) == cls_ && Py_IS_TYPE(PyMethod_GET_FUNCTION(value), &PyFunction_Type) &&
           classmethod_callable(attribute, callable_offset_) == PyMethod_GET_FUNCTION(value);
}

// What neither version tag covers: the attribute's own type may become a
// descriptor, and the classmethod may be given another callable (its
// __init__ again).
bool RepeatedClassLookup::kept_still_holds() const
{
    if (classmethod_)
        return classmethod_callable(classmethod_.get(), callable_offset_) == PyMethod_GET_FUNCTION(found_.get());
    return Py_TYPE(found_.get())->tp_descr_get == nullptr;
}

Ref RepeatedClassLookup::get()
{
    if (!looked_up_as_type(cls_))
        return steal(PyObject_GetAttr(cls_, name_));
    auto *type = reinterpret_cast<PyTypeObject *>(cls_);
    const ClassTags tags = ClassTags::of(type);
    const bool unchanged = tags.same_as(tags_);
    if (unchanged && found_ && kept_still_holds())
        return incref(found_.get());
    // What these tags found could not be kept: it is not checked again.
    const bool refused = unchanged && !found_;
    found_ = Ref();
    classmethod_ = Ref();
    Ref value = steal(PyObject_GetAttr(cls_, name_));
    if (!value || refused || !tags.tagged())
        return value;
    tags_ = tags;
    Ref attribute = class_attribute(type, name_);
    // Kept only if neither type changed during the lookup (a callee's code
    // or another thread), so that the tags are those of what it found.
    if (attribute && keepable(attribute.get(), value.get()) && ClassTags::of(type).same_as(tags)) {
        found_ = incref(value.get());
        if (attribute.get() != value.get())
            classmethod_ = std::move(attribute);
    }
    return value;
}

}  // namespace mail
