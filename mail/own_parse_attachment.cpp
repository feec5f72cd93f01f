#include "own_parse_attachment.hpp"

#include "class_lookup.hpp"
#include "classmethod_layout.hpp"

namespace mail {

void remember_own_parse_attachment(OwnParseAttachment &own, Py_ssize_t callable_offset, PyObject *decorated,
                                   PyObject *function)
{
    if (!MAIL_DIRECT_PARSE_ATTACHMENT || callable_offset < 0 || !Py_IS_TYPE(decorated, &PyClassMethod_Type) ||
        classmethod_callable(decorated, callable_offset) != function)
        return;
    Py_XSETREF(own.decorated, Py_NewRef(decorated));
    Py_XSETREF(own.function, Py_NewRef(function));
}

// cls.parse_attachment is looked up at every use, so that a subclass's
// override, a metaclass's attribute or a rebinding takes effect; only
// identity is compared, with the module's own strong references.
Ref own_parse_attachment(const OwnParseAttachment &own, Py_ssize_t callable_offset, PyObject *cls, PyObject *name)
{
    if (own.decorated == nullptr || !PyType_Check(cls) || Py_TYPE(cls)->tp_getattro != PyType_Type.tp_getattro)
        return Ref();
    // As type.__getattribute__ looks: the metaclass first (anything of that
    // name there could be a data descriptor, or the fallback), then the class.
    if (class_attribute(reinterpret_cast<PyTypeObject *>(cls), name).get() != own.decorated)
        return Ref();
    // The classmethod may have been given another callable since (its
    // __init__ again).
    if (classmethod_callable(own.decorated, callable_offset) != own.function)
        return Ref();
    return incref(own.function);
}

Ref RepeatedOwnParseAttachment::get()
{
    if (own_.decorated == nullptr || !PyType_Check(cls_) || Py_TYPE(cls_)->tp_getattro != PyType_Type.tp_getattro)
        return Ref();
    auto *type = reinterpret_cast<PyTypeObject *>(cls_);
    const unsigned int class_tag = version_tag(type);
    const unsigned int meta_tag = version_tag(Py_TYPE(cls_));
    // A tag of 0 is none: the type changed and has no new tag yet.
    if (kept_ && class_tag != 0 && meta_tag != 0 && class_tag == class_tag_ && meta_tag == meta_tag_) {
        if (classmethod_callable(own_.decorated, callable_offset_) != own_.function)
            return Ref();
        return incref(own_.function);
    }
    Ref found = own_parse_attachment(own_, callable_offset_, cls_, name_);
    // Kept only if neither type changed during the lookup (another thread),
    // so that the tags are those of what it found.
    kept_ = found && class_tag != 0 && meta_tag != 0 && version_tag(type) == class_tag &&
            version_tag(Py_TYPE(cls_)) == meta_tag;
    class_tag_ = class_tag;
    meta_tag_ = meta_tag;
    return found;
}

int own_parse_attachment_traverse(const OwnParseAttachment &own, visitproc visit, void *arg)
{
    Py_VISIT(own.decorated);
    Py_VISIT(own.function);
    return 0;
}

void own_parse_attachment_clear(OwnParseAttachment &own)
{
    Py_CLEAR(own.decorated);
    Py_CLEAR(own.function);
}

}  // namespace mail
