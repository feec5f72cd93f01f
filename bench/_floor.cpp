// The floor: the least public C API work in which parse_payload and
// parse_attachment can give the module's mail, for the benchmark's timed
// payloads. It makes every call that the translation cannot avoid (the
// callees, with the arguments that the module passes them, each keyword
// expansion made as Python makes it, the record made afresh at each call as
// a new dict with its keys inserted in the listing's order) and nothing else:
// no tracebacks, no guards, no lookup of parse_attachment per entry, no checks
// of what the payload holds.
// Its addresses come from the module's own splitter (mail/addresses.cpp), so
// that the two differ only in the work around it. Not for use: a payload
// outside the benchmark's may give another mail, or lose its attachments.
//
// bench/peers/floor.py makes the class; bind(namespace) tells the floor the
// namespace where it finds json, parsedate_to_datetime and MailAttachment,
// as the module reads its globals at each call.
//
// The per-item floor (parse_payload_per_item, parse_attachment_per_item) is
// the same work plus what Python's semantics ask of each item in plain public
// C API, with no cache: cls.parse_attachment and cls.get_sender_dict looked up
// at every item, and MailAttachment and from_display at every attachment (a
// callee may rebind any of them), a signal check between items and a
// recursion guard on each entry, as a Python frame has. It shows how much of
// the module's work above the floor is that.

#include "addresses.hpp"
#include "compat.hpp"

#include <iterator>
#include <utility>

namespace {

using mail::incref;
using mail::Ref;
using mail::steal;

struct Floor {
    PyObject *namespace_;  // the peer module's globals
    PyObject *absent;      // a fresh object() that stands for an absent "attachments"
    PyObject *dumps_keywords;  // ("ensure_ascii",)
    PyObject *empty;
    PyObject *str[24];
    PyObject *record_str[11];  // the record's keys, in the construction's order
};

// The interned names, by index into Floor::str.
enum Name {
    headers, attachments, subject, html, plain, from, to, cc, bcc, date, json, dumps, parsedate,
    mail_attachment, from_display, get_sender_dict, email, validate, timestamp, ensure_ascii,
    parse_attachment_name, name_count
};
constexpr const char *names[] = {
    "headers", "attachments", "subject", "html", "plain", "from", "to", "cc", "bcc", "date", "json",
    "dumps", "parsedate_to_datetime", "MailAttachment", "from_display", "get_sender_dict", "email",
    "validate", "timestamp", "ensure_ascii", "parse_attachment",
};
// The record's keys, in the construction's order.
constexpr const char *record_names[] = {
    "subject", "is_html", "content", "mail_from", "mail_to", "mail_cc", "mail_bcc", "mail_date",
    "attachments", "raw_content", "mail_recipients",
};

Floor &floor_of(PyObject *module) { return *static_cast<Floor *>(PyModule_GetState(module)); }

/// mapping.get(key, fallback) of an exact dict; new reference.
Ref get(PyObject *mapping, PyObject *key, PyObject *fallback)
{
    PyObject *value;
    const int found = PyDict_GetItemRef(mapping, key, &value);
    if (found < 0)
        return Ref();
    return found ? steal(value) : incref(fallback);
}

/// callable(**mapping) as Python calls it: a new dict made from the mapping
/// (Python's ** always makes one), handed on as PyObject_Call hands it: to
/// the callee's vectorcall where it has one, else to its call slot.
Ref call_with_dict(PyObject *callable, PyObject *mapping)
{
    Ref copy = steal(PyDict_New());
    if (!copy || PyDict_Merge(copy.get(), mapping, 1) < 0)
        return Ref();
    Ref args = steal(PyTuple_New(0));
    return args ? steal(PyObject_Call(callable, args.get(), copy.get())) : Ref();
}

Ref address_list(PyObject *header, PyObject *key)
{
    PyObject *value;
    const int found = PyDict_GetItemRef(header, key, &value);
    if (found <= 0)
        return found < 0 ? Ref() : steal(PyList_New(0));
    Ref text = steal(value);
    return mail::split_addresses(text.get());
}

Ref attachment_converter(const Floor &floor)
{
    PyObject *found;
    if (PyDict_GetItemRef(floor.namespace_, floor.str[mail_attachment], &found) <= 0)
        return Ref();
    Ref attachment_class = steal(found);
    return steal(PyObject_GetAttr(attachment_class.get(), floor.str[from_display]));
}

PyObject *parse_attachment(PyObject *module, PyObject *const *args, Py_ssize_t nargs)
{
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "parse_attachment(cls, attachment)");
        return nullptr;
    }
    Ref callee = attachment_converter(floor_of(module));
    return callee ? call_with_dict(callee.get(), args[1]).release() : nullptr;
}

PyObject *parse_attachment_per_item(PyObject *module, PyObject *const *args, Py_ssize_t nargs)
{
    if (Py_EnterRecursiveCall(" in parse_attachment"))
        return nullptr;
    PyObject *result = parse_attachment(module, args, nargs);
    Py_LeaveRecursiveCall();
    return result;
}

/// The attachment entries converted: once the converter is looked up, or,
/// per item, as cls.parse_attachment(entry) for each entry.
Ref convert_attachments(const Floor &floor, PyObject *cls, PyObject *entries, bool per_item)
{
    const Py_ssize_t count = entries != nullptr ? PyList_GET_SIZE(entries) : 0;
    Ref converted = steal(PyList_New(count));
    if (!converted || count == 0)
        return converted;
    Ref callee = per_item ? Ref() : attachment_converter(floor);
    if (!per_item && !callee)
        return Ref();
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject *entry = PyList_GET_ITEM(entries, i);
        Ref item;
        if (per_item) {
            Ref method = steal(PyObject_GetAttr(cls, floor.str[parse_attachment_name]));
            item = method ? steal(PyObject_CallOneArg(method.get(), entry)) : Ref();
        }
        else {
            item = call_with_dict(callee.get(), entry);
        }
        if (!item)
            return Ref();
        PyList_SET_ITEM(converted.get(), i, item.release());
        if (per_item && PyErr_CheckSignals() < 0)
            return Ref();
    }
    return converted;
}

Ref translate(const Floor &floor, PyObject *cls, PyObject *payload, bool per_item)
{
    PyObject *const *s = floor.str;
    Ref header = get(payload, s[headers], Py_None);
    if (!header)
        return Ref();
    // The floor's own object() stands in for an absent entry: no payload holds it.
    Ref entries = steal(mail::dict_pop(payload, s[attachments], floor.absent));
    if (!entries)
        return Ref();
    if (entries.get() == floor.absent)
        entries = Ref();
    Ref subject_value = get(header.get(), s[subject], floor.empty);
    if (!subject_value)
        return Ref();
    const int has_html = PyDict_Contains(payload, s[html]);
    Ref plain_body = get(payload, s[plain], Py_None);
    Ref body = plain_body ? get(payload, s[html], plain_body.get()) : Ref();
    Ref sender = body ? get(header.get(), s[from], floor.empty) : Ref();
    if (has_html < 0 || !sender)
        return Ref();
    const bool is_html = has_html && body.get() != Py_None;
    if (has_html && !is_html)
        body = std::move(plain_body);
    Ref to_list = address_list(header.get(), s[to]);
    Ref cc_list = to_list ? address_list(header.get(), s[cc]) : Ref();
    Ref bcc_list = cc_list ? address_list(header.get(), s[bcc]) : Ref();
    if (!bcc_list)
        return Ref();

    PyObject *found;
    if (PyDict_GetItemRef(floor.namespace_, s[parsedate], &found) <= 0)
        return Ref();
    Ref parser = steal(found);
    Ref date_text = get(header.get(), s[date], Py_None);
    Ref parsed = date_text ? steal(PyObject_CallOneArg(parser.get(), date_text.get())) : Ref();
    Ref stamp = parsed ? steal(PyObject_CallMethodNoArgs(parsed.get(), s[timestamp])) : Ref();
    if (!stamp)
        return Ref();

    Ref converted = convert_attachments(floor, cls, entries.get(), per_item);
    if (!converted)
        return Ref();

    if (PyDict_GetItemRef(floor.namespace_, s[json], &found) <= 0)
        return Ref();
    Ref json_module = steal(found);
    Ref dumper = steal(PyObject_GetAttr(json_module.get(), s[dumps]));
    PyObject *dumps_args[] = {payload, Py_False};
    Ref raw = dumper ? steal(PyObject_Vectorcall(dumper.get(), dumps_args, 1, floor.dumps_keywords)) : Ref();
    if (!raw)
        return Ref();

    const Py_ssize_t to_count = PyList_GET_SIZE(to_list.get());
    const Py_ssize_t cc_count = PyList_GET_SIZE(cc_list.get());
    const Py_ssize_t bcc_count = PyList_GET_SIZE(bcc_list.get());
    const Py_ssize_t recipient_count = bcc_count > 0 ? bcc_count : to_count + cc_count;
    Ref recipients = steal(PyList_New(recipient_count));
    if (!recipients)
        return Ref();
    if (recipient_count > 0) {
        Ref sender_dict = steal(PyObject_GetAttr(cls, s[get_sender_dict]));
        if (!sender_dict)
            return Ref();
        for (Py_ssize_t i = 0; i < recipient_count; ++i) {
            PyObject *address = bcc_count > 0 ? PyList_GET_ITEM(bcc_list.get(), i)
                                : i < to_count ? PyList_GET_ITEM(to_list.get(), i)
                                               : PyList_GET_ITEM(cc_list.get(), i - to_count);
            if (per_item && i > 0) {
                sender_dict = steal(PyObject_GetAttr(cls, s[get_sender_dict]));
                if (!sender_dict)
                    return Ref();
            }
            Ref found_sender = steal(PyObject_CallOneArg(sender_dict.get(), address));
            Ref value = found_sender ? steal(PyObject_GetItem(found_sender.get(), s[email])) : Ref();
            if (!value)
                return Ref();
            PyList_SET_ITEM(recipients.get(), i, value.release());
            if (per_item && PyErr_CheckSignals() < 0)
                return Ref();
        }
    }
    // The record made afresh, a new dict with its eleven keys inserted in
    // the listing's order, once every value exists.
    Ref record = steal(PyDict_New());
    if (!record)
        return Ref();
    PyObject *const values[] = {
        subject_value.get(), is_html ? Py_True : Py_False, body.get(), sender.get(), to_list.get(),
        cc_list.get(), bcc_list.get(), stamp.get(), converted.get(), raw.get(), recipients.get(),
    };
    for (size_t i = 0; i < std::size(values); ++i) {
        if (PyDict_SetItem(record.get(), floor.record_str[i], values[i]) < 0)
            return Ref();
    }
    Ref mail_object = call_with_dict(cls, record.get());
    if (!mail_object)
        return Ref();
    Ref validated = steal(PyObject_CallMethodNoArgs(mail_object.get(), s[validate]));
    return validated ? std::move(mail_object) : Ref();
}

PyObject *parse_payload(PyObject *module, PyObject *const *args, Py_ssize_t nargs)
{
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "parse_payload(cls, payload)");
        return nullptr;
    }
    return translate(floor_of(module), args[0], args[1], false).release();
}

PyObject *parse_payload_per_item(PyObject *module, PyObject *const *args, Py_ssize_t nargs)
{
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "parse_payload(cls, payload)");
        return nullptr;
    }
    if (Py_EnterRecursiveCall(" in parse_payload"))
        return nullptr;
    Ref result = translate(floor_of(module), args[0], args[1], true);
    Py_LeaveRecursiveCall();
    return result.release();
}

PyObject *bind(PyObject *module, PyObject *namespace_)
{
    if (!PyDict_CheckExact(namespace_)) {
        PyErr_SetString(PyExc_TypeError, "bind(globals())");
        return nullptr;
    }
    Py_XSETREF(floor_of(module).namespace_, Py_NewRef(namespace_));
    Py_RETURN_NONE;
}

int floor_exec(PyObject *module)
{
    Floor &floor = floor_of(module);
    for (int i = 0; i < name_count; ++i) {
        if (!(floor.str[i] = PyUnicode_InternFromString(names[i])))
            return -1;
    }
    if (!(floor.empty = PyUnicode_FromString("")) ||
        !(floor.dumps_keywords = PyTuple_Pack(1, floor.str[ensure_ascii])) ||
        !(floor.absent = PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&PyBaseObject_Type))))
        return -1;
    for (size_t i = 0; i < std::size(record_names); ++i) {
        if (!(floor.record_str[i] = PyUnicode_InternFromString(record_names[i])))
            return -1;
    }
    return 0;
}

int floor_traverse(PyObject *module, visitproc visit, void *arg)
{
    Py_VISIT(floor_of(module).namespace_);
    return 0;
}

int floor_clear(PyObject *module)
{
    Py_CLEAR(floor_of(module).namespace_);
    return 0;
}

void floor_free(void *module)
{
    Floor &floor = floor_of(static_cast<PyObject *>(module));
    Py_CLEAR(floor.namespace_);
    Py_CLEAR(floor.absent);
    Py_CLEAR(floor.dumps_keywords);
    Py_CLEAR(floor.empty);
    for (PyObject *&name : floor.str)
        Py_CLEAR(name);
    for (PyObject *&name : floor.record_str)
        Py_CLEAR(name);
}

PyMethodDef methods[] = {
    {"parse_payload", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(parse_payload)),
     METH_FASTCALL, "parse_payload(cls, payload): the floor's translation"},
    {"parse_attachment", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(parse_attachment)),
     METH_FASTCALL, "parse_attachment(cls, attachment): the floor's conversion"},
    {"parse_payload_per_item",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(parse_payload_per_item)), METH_FASTCALL,
     "parse_payload_per_item(cls, payload): the floor's translation with each item's lookups"},
    {"parse_attachment_per_item",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(parse_attachment_per_item)), METH_FASTCALL,
     "parse_attachment_per_item(cls, attachment): the floor's conversion with its guard"},
    {"bind", bind, METH_O, "bind(namespace): where json, parsedate_to_datetime and MailAttachment are"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(floor_exec)},
    {0, nullptr},
};

PyModuleDef floor_module = {
    PyModuleDef_HEAD_INIT, "_floor", "The least C API work of the translation (benchmark only).",
    sizeof(Floor), methods, slots, floor_traverse, floor_clear, floor_free,
};

}  // namespace

PyMODINIT_FUNC PyInit__floor()
{
    return PyModuleDef_Init(&floor_module);
}
