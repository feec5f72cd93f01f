#include "dates.hpp"
#include "compat.hpp"

// datetime.h defines a static pointer to the C API table in each file that
// includes it, for its macros; this file reads the table into a local
// instead (dates_init), so the pointer stays unused.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-variable"
#include <datetime.h>
#pragma GCC diagnostic pop

namespace mail {

namespace {

/// Whether `date`, a datetime, is naive: its utcoffset() is None. An exact
/// datetime answers without the call when it has no tzinfo or a fixed-offset
/// timezone (a final type). 1, 0 or -1.
int is_naive(const State &state, PyObject *date)
{
    if (state.dates.c_api && Py_IS_TYPE(date, state.dates.datetime)) {
        PyObject *tzinfo = PyDateTime_DATE_GET_TZINFO(date);
        if (tzinfo == Py_None)
            return 1;
        if (Py_IS_TYPE(tzinfo, state.dates.timezone))
            return 0;
    }
    Ref offset = steal(PyObject_CallMethodNoArgs(date, state.names.str_utcoffset));
    if (!offset)
        return -1;
    return offset.get() == Py_None;
}

/// Days from 1970-01-01 to the proleptic Gregorian date y-m-d.
long long days_from_civil(long long y, long long m, long long d)
{
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yoe = y - era * 400;                                    // [0, 399]
    const long long doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;            // [0, 146096]
    return era * 146097 + doe - 719468;
}

/// `date.timestamp()` of an exact datetime whose zone is None (read as UTC)
/// or an exact timezone, computed as datetime.timestamp() does it: the
/// microseconds since the epoch, exactly, divided by 10**6 with one correct
/// rounding (exact in a double up to 2**53 microseconds, about 285 years
/// either side of 1970). Neither type's methods can be replaced. Only where
/// the types are those of the C API, whose layout is read. A new float;
/// empty with no error set where this does not apply; empty with an error set.
Ref exact_timestamp(const State &state, PyObject *date)
{
    if (!state.dates.c_api || !Py_IS_TYPE(date, state.dates.datetime))
        return Ref();
    PyObject *tzinfo = PyDateTime_DATE_GET_TZINFO(date);
    long long offset_us = 0;
    if (tzinfo != Py_None && tzinfo != state.dates.utc) {
        if (!Py_IS_TYPE(tzinfo, state.dates.timezone))
            return Ref();
        // timezone.utcoffset() takes None and gives the fixed offset.
        Ref offset = steal(PyObject_CallMethodOneArg(tzinfo, state.names.str_utcoffset, Py_None));
        if (!offset)
            return Ref();
        if (!PyObject_TypeCheck(offset.get(), state.dates.timedelta)) {
            PyErr_SetString(PyExc_SystemError, "timezone.utcoffset() gave no timedelta");
            return Ref();
        }
        offset_us = (static_cast<long long>(PyDateTime_DELTA_GET_DAYS(offset.get())) * 86400 +
                     PyDateTime_DELTA_GET_SECONDS(offset.get())) * 1000000LL +
                    PyDateTime_DELTA_GET_MICROSECONDS(offset.get());
    }
    const long long days = days_from_civil(PyDateTime_GET_YEAR(date), PyDateTime_GET_MONTH(date),
                                           PyDateTime_GET_DAY(date));
    const long long seconds = days * 86400 + PyDateTime_DATE_GET_HOUR(date) * 3600 +
                              PyDateTime_DATE_GET_MINUTE(date) * 60 + PyDateTime_DATE_GET_SECOND(date);
    const long long us = seconds * 1000000LL + PyDateTime_DATE_GET_MICROSECOND(date) - offset_us;
    constexpr long long exact = 1LL << 53;
    if (us > exact || us < -exact)
        return Ref();
    return steal(PyFloat_FromDouble(static_cast<double>(us) / 1e6));
}

/// `module.name`, which must be a class. New reference, or null with an
/// error set.
PyTypeObject *class_attribute(PyObject *module, const char *name)
{
    Ref value = steal(PyObject_GetAttrString(module, name));
    if (!value)
        return nullptr;
    if (!PyType_Check(value.get())) {
        PyErr_Format(PyExc_TypeError, "datetime.%s is not a class", name);
        return nullptr;
    }
    return reinterpret_cast<PyTypeObject *>(value.release());
}

/// Fills `dates` from a datetime module without the C API (the pure-Python
/// one, where _datetime does not load in this interpreter): its classes,
/// which mail_timestamp() then reaches only through their methods, as the
/// listing does. 0, or -1 with an error set.
int python_level_types(DateTypes &dates, PyObject *module)
{
    dates.c_api = false;
    dates.datetime = class_attribute(module, "datetime");
    if (dates.datetime == nullptr)
        return -1;
    dates.timedelta = class_attribute(module, "timedelta");
    if (dates.timedelta == nullptr)
        return -1;
    dates.timezone = class_attribute(module, "timezone");
    if (dates.timezone == nullptr)
        return -1;
    dates.utc = PyObject_GetAttrString(reinterpret_cast<PyObject *>(dates.timezone), "utc");
    return dates.utc != nullptr ? 0 : -1;
}

}  // namespace

int dates_init(DateTypes &dates)
{
    // This interpreter's datetime module, imported through the import system
    // itself rather than the builtins' __import__ (which the module's own
    // statements, not this, are to find missing or replaced).
    Ref module = steal(PyImport_ImportModuleLevel("datetime", nullptr, nullptr, nullptr, 0));
    if (!module)
        return -1;
    PyObject *found_capsule;
    if (PyObject_GetOptionalAttrString(module.get(), "datetime_CAPI", &found_capsule) < 0)
        return -1;
    Ref capsule = steal(found_capsule);
    if (!capsule)
        return python_level_types(dates, module.get());
    // Read into a local, never into the static pointer that datetime.h gives
    // each file for its macros: that one is process-wide, and another
    // interpreter or thread may read it. The types are kept by reference.
    auto *api = static_cast<PyDateTime_CAPI *>(PyCapsule_GetPointer(capsule.get(), PyDateTime_CAPSULE_NAME));
    if (api == nullptr)
        return -1;
    dates.datetime = reinterpret_cast<PyTypeObject *>(Py_NewRef(api->DateTimeType));
    dates.timedelta = reinterpret_cast<PyTypeObject *>(Py_NewRef(api->DeltaType));
    dates.utc = Py_NewRef(api->TimeZone_UTC);
    dates.timezone = reinterpret_cast<PyTypeObject *>(Py_NewRef(Py_TYPE(api->TimeZone_UTC)));
    dates.c_api = true;
    return 0;
}

void dates_release(DateTypes &dates)
{
    Py_CLEAR(dates.datetime);
    Py_CLEAR(dates.timedelta);
    Py_CLEAR(dates.timezone);
    Py_CLEAR(dates.utc);
}

// A date without a zone (or with -0000) is Universal Time; reading the naive
// datetime in the host's zone would make the timestamp depend on the server.
Ref mail_timestamp(const State &state, PyObject *parsed)
{
    Ref timestamp = exact_timestamp(state, parsed);
    if (timestamp || PyErr_Occurred())
        return timestamp;
    Ref date = incref(parsed);
    if (PyObject_TypeCheck(date.get(), state.dates.datetime)) {
        const int naive = is_naive(state, date.get());
        if (naive < 0)
            return Ref();
        if (naive) {
            PyObject *stack[] = {date.get(), state.dates.utc};
            date = steal(PyObject_VectorcallMethod(state.names.str_replace, stack,
                                                   1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                   state.names.kwnames_tzinfo));
            if (!date)
                return Ref();
        }
    }
    return steal(PyObject_CallMethodNoArgs(date.get(), state.names.str_timestamp));
}

}  // namespace mail
