#include "copying.hpp"

#include "errors.hpp"
#include "function.hpp"
#include "pending_error.hpp"

namespace mail {

namespace {

const Names &names_of(PyObject *function)
{
    return reinterpret_cast<Function *>(function)->state->names;
}

/// AttributeError as the generic lookup raises it for an attribute that
/// `self` does not have.
void raise_no_attribute(PyObject *self, PyObject *name)
{
    PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%U'", Py_TYPE(self)->tp_name,
                 name);
}

/// The registration itself: copyreg.pickle(type, reducer). 0, or -1 with
/// the error set.
int register_type(State &state)
{
    const Names &names = state.names;
    Ref copyreg = steal(PyImport_Import(names.str_copyreg));
    if (!copyreg)
        return -1;
    Ref table = steal(PyObject_GetAttr(copyreg.get(), names.str_dispatch_table));
    if (!table)
        return -1;
    Ref pickle = steal(PyObject_GetAttr(copyreg.get(), names.str_pickle));
    if (!pickle)
        return -1;
    // The reducer is the __get__ of the type's own __qualname__ descriptor:
    // it gives a function's qualified name, so that pickle saves the
    // function as the global of that name (failing, as for a Python
    // function, where that is not the function) and copy and deepcopy give
    // the function itself; and it refuses whatever is not one of the type's
    // functions. So nothing of the module's own goes into copyreg's table.
    // Read from the type's own namespace (compat.hpp): the type's attribute
    // of that name is the metatype's, the type's own qualified name.
    auto *type = reinterpret_cast<PyObject *>(state.function_type);
    Ref type_dict = steal(PyType_GetDict(state.function_type));
    if (!type_dict)
        return -1;
    PyObject *found;
    const int present = PyDict_GetItemRef(type_dict.get(), names.str___qualname__, &found);
    Ref descriptor = steal(found);
    if (present == 0)
        PyErr_SetString(PyExc_SystemError, "the function type has no __qualname__");
    if (!descriptor)
        return -1;
    Ref reducer = steal(PyObject_GetAttr(descriptor.get(), names.str___get__));
    if (!reducer)
        return -1;
    PyObject *args[] = {type, reducer.get()};
    Ref registered = steal(PyObject_Vectorcall(pickle.get(), args, 2, nullptr));
    if (!registered)
        return -1;
    // Kept to take the entry out again; a table that is not a dict (a
    // replaced copyreg) is left alone, since its deletion could run any code.
    if (PyDict_CheckExact(table.get()))
        state.copy_registry = table.release();
    return 0;
}

}  // namespace

PyObject *function_reduce(PyObject *, PyObject *)
{
    raise_cannot_pickle_function();
    return nullptr;
}

PyObject *function_get_deepcopy(PyObject *self, void *)
{
    raise_no_attribute(self, names_of(self).str___deepcopy__);
    return nullptr;
}

int function_set_deepcopy(PyObject *self, PyObject *value, void *)
{
    PyObject *name = names_of(self).str___deepcopy__;
    Ref dict = steal(PyObject_GenericGetDict(self, nullptr));
    if (!dict)
        return -1;
    if (value != nullptr)
        return PyDict_SetItem(dict.get(), name, value);
    if (PyDict_DelItem(dict.get(), name) == 0)
        return 0;
    if (PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Clear();
        raise_no_attribute(self, name);
    }
    return -1;
}

PyObject *function_dir(PyObject *self, PyObject *)
{
    const Names &names = names_of(self);
    Ref object_dir = steal(PyObject_GetAttr(reinterpret_cast<PyObject *>(&PyBaseObject_Type), names.str___dir__));
    if (!object_dir)
        return nullptr;
    Ref listed = steal(PyObject_CallOneArg(object_dir.get(), self));
    if (!listed)
        return nullptr;
    Ref dict = steal(PyObject_GenericGetDict(self, nullptr));
    if (!dict)
        return nullptr;
    const int own = PyDict_Contains(dict.get(), names.str___deepcopy__);
    if (own < 0)
        return nullptr;
    if (own || !PyList_CheckExact(listed.get()))
        return listed.release();
    // The list is object.__dir__()'s new one, which no other code holds.
    for (Py_ssize_t i = PyList_GET_SIZE(listed.get()) - 1; i >= 0; --i) {
        PyObject *item = PyList_GET_ITEM(listed.get(), i);
        if (PyUnicode_Check(item) && PyUnicode_Compare(item, names.str___deepcopy__) == 0 &&
            PyList_SetSlice(listed.get(), i, i + 1, nullptr) < 0)
            return nullptr;
    }
    return listed.release();
}

int copying_register(State &state)
{
    if (register_type(state) == 0)
        return 0;
    if (PyErr_ExceptionMatches(PyExc_MemoryError) || !PyErr_ExceptionMatches(PyExc_Exception))
        return -1;
    PyErr_Clear();
    return 0;
}

void copying_release(State &state)
{
    if (state.copy_registry == nullptr)
        return;
    PendingError pending;
    Ref dropped = steal(dict_pop(state.copy_registry, reinterpret_cast<PyObject *>(state.function_type), Py_None));
    Py_CLEAR(state.copy_registry);
}

}  // namespace mail
