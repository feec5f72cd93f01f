// A list comprehension's result where the number of items is known ahead:
// the list is made empty with room for them, and each append then stores
// its item without growing the list step by step. The room is capacity
// only: the list's length counts just the items stored, so that whoever
// finds the list meanwhile (gc.get_objects() in a callee) sees an ordinary
// list. The free-threaded build appends as usual, under the list's lock,
// since another thread that finds the list may read it meanwhile.
#pragma once

#include "ref.hpp"

namespace mail {

/// An empty list with room for `room` items; new reference.
inline Ref list_with_room(Py_ssize_t room)
{
#ifdef Py_GIL_DISABLED
    (void)room;
    return steal(PyList_New(0));
#else
    Ref list = steal(PyList_New(room));
    if (list)
        Py_SET_SIZE(list.get(), 0);
    return list;
#endif
}

/// list.append(item), for an exact list; borrows both. 0 or -1.
inline int append_to_list(PyObject *list, PyObject *item)
{
#ifndef Py_GIL_DISABLED
    const Py_ssize_t length = PyList_GET_SIZE(list);
    if (length < reinterpret_cast<PyListObject *>(list)->allocated) {
        PyList_SET_ITEM(list, length, Py_NewRef(item));
        Py_SET_SIZE(list, length + 1);
        return 0;
    }
#endif
    return PyList_Append(list, item);
}

}  // namespace mail
