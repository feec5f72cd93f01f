#include "own_parse_attachment.hpp"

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
Ref RepeatedOwnParseAttachment::get()
{
    if (own_.decorated == nullptr || !looked_up_as_type(cls_))
        return Ref();
    auto *type = reinterpret_cast<PyTypeObject *>(cls_);
    const ClassTags tags = ClassTags::of(type);
    if (!kept_ || !tags.same_as(tags_)) {
        // As type.__getattribute__ looks: the metaclass first (anything of
        // that name there could be a data descriptor, or the fallback), then
        // the class.
        kept_ = false;
        if (class_attribute(type, name_).get() != own_.decorated)
            return Ref();
        // Kept only if neither type changed during the lookup (another
        // thread), so that the tags are those of what it found.
        kept_ = ClassTags::of(type).same_as(tags);
        tags_ = tags;
    }
    // The classmethod may have been given another callable since (its
    // __init__ again).
    if (classmethod_callable(own_.decorated, callable_offset_) != own_.function)
        return Ref();
    return incref(own_.function);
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
