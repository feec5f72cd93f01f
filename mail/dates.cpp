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

/// Whether `date`, a datetime, is naive: its utcoffset() is None. A datetime
/// of the C API's own type answers without the call when it has no tzinfo
/// or one of the C API's fixed-offset timezones (a final type). 1, 0 or -1.
int is_naive(const State &state, PyObject *date)
{
    const DateTypes &dates = state.dates;
    if (dates.c_datetime != nullptr && Py_IS_TYPE(date, dates.c_datetime)) {
        PyObject *tzinfo = PyDateTime_DATE_GET_TZINFO(date);
        if (tzinfo == Py_None)
            return 1;
        if (Py_IS_TYPE(tzinfo, dates.c_timezone))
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

/// `date.timestamp()` of a datetime of the C API's own type, read as UTC
/// where `as_utc` or its zone is the C API's UTC, else with an exact
/// timezone of the C API as its zone, computed as datetime.timestamp() does
/// it: the microseconds since the epoch, exactly, divided by 10**6 with one
/// correct rounding (exact in a double up to 2**53 microseconds, about 285
/// years either side of 1970). Neither type's methods can be replaced. A
/// new float; empty with no error set where this does not apply; empty with
/// an error set.
Ref exact_timestamp(const State &state, PyObject *date, bool as_utc)
{
    const DateTypes &dates = state.dates;
    if (dates.c_datetime == nullptr || !Py_IS_TYPE(date, dates.c_datetime))
        return Ref();
    PyObject *tzinfo = PyDateTime_DATE_GET_TZINFO(date);
    long long offset_us = 0;
    if (!as_utc && tzinfo != dates.c_utc) {
        if (!Py_IS_TYPE(tzinfo, dates.c_timezone))
            return Ref();
        // timezone.utcoffset() takes None and gives the fixed offset.
        Ref offset = steal(PyObject_CallMethodOneArg(tzinfo, state.names.str_utcoffset, Py_None));
        if (!offset)
            return Ref();
        if (!PyObject_TypeCheck(offset.get(), dates.c_timedelta)) {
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

/// `date.replace(tzinfo=datetime.timezone.utc).timestamp()`, in Python's
/// order: the method first, then the zone read now from the datetime module.
/// A datetime of the C API's own type read as the C API's UTC needs neither
/// call, and its replace cannot be looked up in any other way. New reference.
Ref utc_timestamp(const State &state, PyObject *date)
{
    const bool c_type = state.dates.c_datetime != nullptr && Py_IS_TYPE(date, state.dates.c_datetime);
    Ref replace;
    if (!c_type && !(replace = steal(PyObject_GetAttr(date, state.names.str_replace))))
        return Ref();
    Ref timezone = steal(PyObject_GetAttr(state.dates.module, state.names.str_timezone));
    if (!timezone)
        return Ref();
    Ref utc = steal(PyObject_GetAttr(timezone.get(), state.names.str_utc));
    if (!utc)
        return Ref();
    if (c_type && utc.get() == state.dates.c_utc) {
        Ref timestamp = exact_timestamp(state, date, true);
        if (timestamp || PyErr_Occurred())
            return timestamp;
    }
    if (!replace && !(replace = steal(PyObject_GetAttr(date, state.names.str_replace))))
        return Ref();
    PyObject *stack[] = {nullptr, utc.get()};
    Ref in_utc = steal(PyObject_Vectorcall(replace.get(), stack + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           state.names.kwnames_tzinfo));
    if (!in_utc)
        return Ref();
    return steal(PyObject_CallMethodNoArgs(in_utc.get(), state.names.str_timestamp));
}

}  // namespace

int dates_init(DateTypes &dates)
{
    // This interpreter's datetime module, imported through the import system
    // itself rather than the builtins' __import__ (which the module's own
    // statements, not this, are to find missing or replaced). Its classes
    // are read at each use, not here: whatever sys.modules holds as datetime,
    // the import goes as the listing's `import datetime` goes.
    dates.module = PyImport_ImportModuleLevel("datetime", nullptr, nullptr, nullptr, 0);
    if (dates.module == nullptr)
        return -1;
    PyObject *found_capsule;
    if (PyObject_GetOptionalAttrString(dates.module, "datetime_CAPI", &found_capsule) < 0)
        return -1;
    Ref capsule = steal(found_capsule);
    if (!capsule || !PyCapsule_IsValid(capsule.get(), PyDateTime_CAPSULE_NAME))
        return 0;
    // Read into a local, never into the static pointer that datetime.h gives
    // each file for its macros: that one is process-wide, and another
    // interpreter or thread may read it. The types are kept by reference.
    auto *api = static_cast<PyDateTime_CAPI *>(PyCapsule_GetPointer(capsule.get(), PyDateTime_CAPSULE_NAME));
    if (api == nullptr)
        return -1;
    dates.c_datetime = reinterpret_cast<PyTypeObject *>(Py_NewRef(api->DateTimeType));
    dates.c_timedelta = reinterpret_cast<PyTypeObject *>(Py_NewRef(api->DeltaType));
    dates.c_utc = Py_NewRef(api->TimeZone_UTC);
    dates.c_timezone = reinterpret_cast<PyTypeObject *>(Py_NewRef(Py_TYPE(api->TimeZone_UTC)));
    return 0;
}

// A date without a zone (or with -0000) is Universal Time; reading the naive
// datetime in the host's zone would make the timestamp depend on the server.
// As the listing's _as_utc: `isinstance(date, datetime.datetime)`, then its
// utcoffset(), and only for a naive one `datetime.timezone.utc`, each name
// read from the datetime module at this call.
Ref mail_timestamp(const State &state, PyObject *parsed)
{
    Ref datetime_class = steal(PyObject_GetAttr(state.dates.module, state.names.str_datetime));
    if (!datetime_class)
        return Ref();
    const int is_datetime = PyObject_IsInstance(parsed, datetime_class.get());
    if (is_datetime < 0)
        return Ref();
    if (is_datetime) {
        const int naive = is_naive(state, parsed);
        if (naive < 0)
            return Ref();
        if (naive)
            return utc_timestamp(state, parsed);
        Ref timestamp = exact_timestamp(state, parsed, false);
        if (timestamp || PyErr_Occurred())
            return timestamp;
    }
    return steal(PyObject_CallMethodNoArgs(parsed, state.names.str_timestamp));
}

}  // namespace mail
