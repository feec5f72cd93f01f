/* How deep a call goes into the C stack (bench/stack_depth.py).
 *
 * depth(callable, *args) paints the running thread's stack below its own
 * frame with one byte, calls callable(*args) (dropping its result or its
 * error: a failure is measured as a return is), and returns how many bytes
 * below its own frame the call wrote: from there down to the lowest byte
 * that no longer holds the paint. Linux only (pthread_getattr_np).
 */
#define PY_SSIZE_T_CLEAN
#define _GNU_SOURCE
#include <Python.h>

#include <pthread.h>
#include <stdint.h>

#define PAINT 0xA5
/* Left unpainted below this function's frame: its own calls' frames. */
#define GAP 1024

static PyObject *
depth(PyObject *module, PyObject *const *args, Py_ssize_t nargs)
{
    (void)module;
    if (nargs < 1) {
        PyErr_SetString(PyExc_TypeError, "depth() needs a callable");
        return NULL;
    }
    pthread_attr_t attributes;
    void *lowest;
    size_t size;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) {
        PyErr_SetString(PyExc_OSError, "pthread_getattr_np failed");
        return NULL;
    }
    int failed = pthread_attr_getstack(&attributes, &lowest, &size);
    pthread_attr_destroy(&attributes);
    if (failed != 0) {
        PyErr_SetString(PyExc_OSError, "pthread_attr_getstack failed");
        return NULL;
    }
    uintptr_t here = (uintptr_t)__builtin_frame_address(0);
    volatile unsigned char *end = (volatile unsigned char *)lowest;
    volatile unsigned char *start = (volatile unsigned char *)(here - GAP);
    /* A loop, not memset: a sanitizer's memset checks the bytes it writes. */
    for (volatile unsigned char *byte = end; byte < start; ++byte)
        *byte = PAINT;
    PyObject *result = PyObject_Vectorcall(args[0], args + 1, (size_t)(nargs - 1), NULL);
    if (result == NULL)
        PyErr_Clear();
    Py_XDECREF(result);
    volatile unsigned char *byte = end;
    while (byte < start && *byte == PAINT)
        ++byte;
    return PyLong_FromSize_t(here - (uintptr_t)byte);
}

static PyMethodDef methods[] = {
    {"depth", (PyCFunction)(void (*)(void))depth, METH_FASTCALL, "depth(callable, *args) -> bytes of C stack"},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_stack", NULL, 0, methods};

PyMODINIT_FUNC
PyInit__stack(void)
{
    PyObject *module = PyModule_Create(&module_def);
#ifdef Py_GIL_DISABLED
    if (module != NULL && PyUnstable_Module_SetGIL(module, Py_MOD_GIL_NOT_USED) < 0) {
        Py_DECREF(module);
        return NULL;
    }
#endif
    return module;
}
