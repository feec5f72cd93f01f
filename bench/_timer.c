/* Timing loops of the benchmark, in C so that the loop itself costs a few
 * nanoseconds per call instead of the tens that a Python loop and a Python
 * call expression would add to every figure.
 *
 * Each loop makes one kind of call the way the translation makes it (a
 * vectorcall with keyword names, or a call with a keyword dictionary), drops
 * the result and returns the elapsed time in seconds. `restore`, when given
 * as (dict, key, value), stores value under key in dict before every call:
 * it gives the payload back the entry that the previous call removed.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <time.h>

static double
now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

/* (dict, key, value) or None -> the three borrowed pointers; 0 or -1. */
static int
parse_restore(PyObject *restore, PyObject **dict, PyObject **key, PyObject **value)
{
    *dict = *key = *value = NULL;
    if (restore == Py_None)
        return 0;
    if (!PyTuple_Check(restore) || PyTuple_GET_SIZE(restore) != 3 ||
        !PyDict_Check(PyTuple_GET_ITEM(restore, 0))) {
        PyErr_SetString(PyExc_TypeError, "restore must be None or (dict, key, value)");
        return -1;
    }
    *dict = PyTuple_GET_ITEM(restore, 0);
    *key = PyTuple_GET_ITEM(restore, 1);
    *value = PyTuple_GET_ITEM(restore, 2);
    return 0;
}

PyDoc_STRVAR(vectorcall_loop_doc,
"vectorcall_loop(callable, stack, kwnames, loops, restore) -> seconds\n\n"
"Calls callable(*stack[:n], **dict(zip(kwnames, stack[n:]))) loops times\n"
"through PyObject_Vectorcall; kwnames is a tuple of names or None.");

static PyObject *
vectorcall_loop(PyObject *module, PyObject *args)
{
    PyObject *callable, *stack, *kwnames, *restore;
    Py_ssize_t loops;
    if (!PyArg_ParseTuple(args, "OO!OnO:vectorcall_loop", &callable, &PyTuple_Type, &stack,
                          &kwnames, &loops, &restore))
        return NULL;
    if (kwnames == Py_None)
        kwnames = NULL;
    else if (!PyTuple_Check(kwnames)) {
        PyErr_SetString(PyExc_TypeError, "kwnames must be a tuple or None");
        return NULL;
    }
    const Py_ssize_t nargs = PyTuple_GET_SIZE(stack) - (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
    if (nargs < 0) {
        PyErr_SetString(PyExc_ValueError, "more keyword names than values");
        return NULL;
    }
    PyObject *dict, *key, *value;
    if (parse_restore(restore, &dict, &key, &value) < 0)
        return NULL;
    PyObject *const *items = &PyTuple_GET_ITEM(stack, 0);
    const double start = now();
    for (Py_ssize_t i = 0; i < loops; ++i) {
        if (dict != NULL && PyDict_SetItem(dict, key, value) < 0)
            return NULL;
        PyObject *result = PyObject_Vectorcall(callable, items, (size_t)nargs, kwnames);
        if (result == NULL)
            return NULL;
        Py_DECREF(result);
    }
    return PyFloat_FromDouble(now() - start);
}

PyDoc_STRVAR(dict_call_loop_doc,
"dict_call_loop(callable, kwargs, loops, through_type) -> seconds\n\n"
"Calls callable(**kwargs) loops times, the dict passed as it is: through\n"
"PyObject_VectorcallDict, or with through_type true through the type's\n"
"call slot with the empty tuple (what a vectorcall would unpack the dict\n"
"into keyword names for, a type such as dict takes as it is there).");

static PyObject *
dict_call_loop(PyObject *module, PyObject *args)
{
    PyObject *callable, *kwargs;
    Py_ssize_t loops;
    int through_type;
    if (!PyArg_ParseTuple(args, "OO!np:dict_call_loop", &callable, &PyDict_Type, &kwargs, &loops,
                          &through_type))
        return NULL;
    ternaryfunc call = Py_TYPE(callable)->tp_call;
    if (through_type && call == NULL) {
        PyErr_SetString(PyExc_TypeError, "the callable's type has no call slot");
        return NULL;
    }
    PyObject *empty = PyTuple_New(0);
    if (empty == NULL)
        return NULL;
    const double start = now();
    for (Py_ssize_t i = 0; i < loops; ++i) {
        PyObject *result = through_type ? call(callable, empty, kwargs)
                                        : PyObject_VectorcallDict(callable, NULL, 0, kwargs);
        if (result == NULL) {
            Py_DECREF(empty);
            return NULL;
        }
        Py_DECREF(result);
    }
    const double elapsed = now() - start;
    Py_DECREF(empty);
    return PyFloat_FromDouble(elapsed);
}

PyDoc_STRVAR(restore_loop_doc,
"restore_loop(loops, restore) -> seconds\n\n"
"The harness alone: the store of restore and its removal, loops times.");

static PyObject *
restore_loop(PyObject *module, PyObject *args)
{
    PyObject *restore;
    Py_ssize_t loops;
    if (!PyArg_ParseTuple(args, "nO:restore_loop", &loops, &restore))
        return NULL;
    PyObject *dict, *key, *value;
    if (parse_restore(restore, &dict, &key, &value) < 0)
        return NULL;
    if (dict == NULL) {
        PyErr_SetString(PyExc_TypeError, "restore_loop needs (dict, key, value)");
        return NULL;
    }
    const double start = now();
    for (Py_ssize_t i = 0; i < loops; ++i) {
        if (PyDict_SetItem(dict, key, value) < 0 || PyDict_DelItem(dict, key) < 0)
            return NULL;
    }
    return PyFloat_FromDouble(now() - start);
}

static PyMethodDef timer_methods[] = {
    {"vectorcall_loop", vectorcall_loop, METH_VARARGS, vectorcall_loop_doc},
    {"dict_call_loop", dict_call_loop, METH_VARARGS, dict_call_loop_doc},
    {"restore_loop", restore_loop, METH_VARARGS, restore_loop_doc},
    {NULL, NULL, 0, NULL},
};

/* Multi-phase initialisation: the module keeps no state, so it can be loaded
 * into any interpreter (one with its own GIL too) and, on a free-threaded
 * build, without the GIL: each loop touches only what its caller passed. */
static int
timer_exec(PyObject *module)
{
    (void)module;
    return 0;
}

static PyModuleDef_Slot timer_slots[] = {
    {Py_mod_exec, timer_exec},
#ifdef Py_mod_multiple_interpreters
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#endif
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, NULL},
};

static struct PyModuleDef timer_module = {
    PyModuleDef_HEAD_INIT,
    .m_name = "_timer",
    .m_doc = "Timing loops of the benchmark.",
    .m_size = 0,
    .m_methods = timer_methods,
    .m_slots = timer_slots,
};

PyMODINIT_FUNC
PyInit__timer(void)
{
    return PyModuleDef_Init(&timer_module);
}
