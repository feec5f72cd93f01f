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
