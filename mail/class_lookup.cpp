#include "class_lookup.hpp"

#include "compat.hpp"

#include <atomic>

namespace mail {

namespace {

/// The type's version tag, 0 when it has none; another thread may change
/// it meanwhile.
unsigned int version_tag(PyTypeObject *type)
{
    return std::atomic_ref<unsigned int>(type->tp_version_tag).load(std::memory_order_relaxed);
}

/// Whether `type` itself (its MRO) holds `name` as `value`, with nothing of
/// that name on its metaclass: then type.__getattribute__ gives `value` as
/// it is, provided that it is no descriptor.
bool is_plain_class_attribute(PyTypeObject *type, PyObject *name, PyObject *value)
{
#if MAIL_TYPE_LOOKUP_REF
    return !steal(_PyType_LookupRef(Py_TYPE(type), name)) && steal(_PyType_LookupRef(type, name)).get() == value;
#else
    return _PyType_Lookup(Py_TYPE(type), name) == nullptr && _PyType_Lookup(type, name) == value;
#endif
}

}  // namespace

Ref RepeatedClassLookup::get()
{
    if (!PyType_Check(cls_) || Py_TYPE(cls_)->tp_getattro != PyType_Type.tp_getattro)
        return steal(PyObject_GetAttr(cls_, name_));
    auto *type = reinterpret_cast<PyTypeObject *>(cls_);
    const unsigned int class_tag = version_tag(type);
    const unsigned int meta_tag = version_tag(Py_TYPE(cls_));
    // A tag of 0 is none: the type changed and has no new tag yet.
    if (found_ && class_tag != 0 && meta_tag != 0 && class_tag == class_tag_ && meta_tag == meta_tag_ &&
        Py_TYPE(found_.get())->tp_descr_get == nullptr)
        return incref(found_.get());
    found_ = Ref();
    Ref value = steal(PyObject_GetAttr(cls_, name_));
    // Kept only if neither type changed during the lookup (a callee's code
    // or another thread), so that the tags are those of what it found.
    if (value && Py_TYPE(value.get())->tp_descr_get == nullptr && class_tag != 0 && meta_tag != 0 &&
        is_plain_class_attribute(type, name_, value.get()) && version_tag(type) == class_tag &&
        version_tag(Py_TYPE(cls_)) == meta_tag) {
        found_ = incref(value.get());
        class_tag_ = class_tag;
        meta_tag_ = meta_tag;
    }
    return value;
}

}  // namespace mail
