// The two class methods of PelornMail. They do what this Python does, line
// for line; the line numbers are the ones that traceback entries report.
//
//  9      @classmethod
// 10      def parse_attachment(cls, attachment: dict):
// 11          parsed = MailAttachment.from_display(**attachment)
// 12          return parsed
// 13
// 14      @classmethod
// 15      def parse_payload(cls, payload: dict):
// 16          header = payload["headers"]
// 17          attachments = payload.pop("attachments", [])
// 18          content = {
// 19              "subject": header.get("subject", ""),
// 20              "is_html": "html" in payload,
// 21              "content": payload.get("html", payload.get("plain")),
// 22              "mail_from": header.get("from", ""),
// 23              "mail_to": [x.strip() for x in header.get("to", "").split(",") if x],
// 24              "mail_cc": [x.strip() for x in header.get("cc", "").split(",") if x],
// 25              "mail_bcc": [x.strip() for x in header.get("bcc", "").split(",") if x],
// 26              "mail_date": parsedate_to_datetime(header["date"]).timestamp(),
// 27              "attachments": [cls.parse_attachment(attach) for attach in attachments],
// 28              "raw_content": json.dumps(payload, ensure_ascii=False),
// 29          }
// 30          if content["mail_bcc"]:
// 31              total_recipients = content["mail_bcc"]
// 32          else:
// 33              total_recipients = content["mail_to"] + content["mail_cc"]
// 34          content["mail_recipients"] = [cls.get_sender_dict(x)["email"] for x in total_recipients]
// 35          parsed_mail = cls(**content)
// 36          parsed_mail.validate()
// 37          return parsed_mail
#include "translation.hpp"

#include <datetime.h>

#include "addresses.hpp"
#include "globals.hpp"
#include "kwcall.hpp"
#include "names.hpp"

namespace mail {

namespace {

// ---------------------------------------------------------------- parse_attachment

constexpr int parse_attachment_line = 11;

const char *const parse_attachment_locals[] = {"cls", "attachment", "parsed"};

PyObject *parse_attachment(Function *self, PyObject *cls, PyObject *attachment)
{
    Ref mail_attachment = load_global(self->globals, self->builtins, str_MailAttachment);
    Ref parsed;
    if (mail_attachment) {
        Ref from_display = steal(PyObject_GetAttr(mail_attachment.get(), str_from_display));
        if (from_display)
            parsed = call_with_mapping(from_display.get(), attachment);
    }
    if (!parsed) {
        PyObject *const locals[] = {cls, attachment, nullptr};
        function_traceback(self, parse_attachment_line, locals);
        return nullptr;
    }
    return parsed.release();
}

// ---------------------------------------------------------------- parse_payload

// From 3.12 on the comprehensions are inlined (PEP 709): their loop variables
// are locals of parse_payload itself, and a failure inside one of the loops
// has no frame of its own.
#if PY_VERSION_HEX >= 0x030C0000
#define MAIL_INLINED_COMPREHENSIONS 1
const char *const parse_payload_locals[] = {
    "cls", "payload", "header", "attachments", "x", "attach", "content", "total_recipients",
    "parsed_mail",
};
#else
#define MAIL_INLINED_COMPREHENSIONS 0
const char *const parse_payload_locals[] = {
    "cls", "payload", "header", "attachments", "content", "total_recipients", "parsed_mail",
};
#endif
constexpr int parse_payload_nlocals =
    static_cast<int>(sizeof parse_payload_locals / sizeof parse_payload_locals[0]);

/// The keys of the mail field record, in order, each holding None: made once
/// per process by translation_init().
PyObject *record_keys = nullptr;

/// `object.name(args...)`, looked up afresh. Borrows all; new reference.
template <typename... Args>
Ref call_method(PyObject *object, PyObject *name, Args... args)
{
    PyObject *stack[] = {object, args...};
    return steal(PyObject_VectorcallMethod(
        name, stack, (1 + sizeof...(args)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// The methods of an exact dict cannot be replaced, so for one the dict's own
// operation stands in for the method call; any other mapping gets the call.

/// `mapping.get(key)`. Borrows all; new reference.
Ref mapping_get(PyObject *mapping, PyObject *key)
{
    if (!PyDict_CheckExact(mapping))
        return call_method(mapping, str_get, key);
    PyObject *value = PyDict_GetItemWithError(mapping, key);
    if (value == nullptr && PyErr_Occurred())
        return Ref();
    return incref(value != nullptr ? value : Py_None);
}

/// `mapping.get(key, fallback)`. Borrows all; new reference.
Ref mapping_get(PyObject *mapping, PyObject *key, PyObject *fallback)
{
    if (!PyDict_CheckExact(mapping))
        return call_method(mapping, str_get, key, fallback);
    PyObject *value = PyDict_GetItemWithError(mapping, key);
    if (value == nullptr && PyErr_Occurred())
        return Ref();
    return incref(value != nullptr ? value : fallback);
}

/// `mapping.pop(key, fallback)`. Borrows all; new reference.
Ref mapping_pop(PyObject *mapping, PyObject *key, PyObject *fallback)
{
    if (!PyDict_CheckExact(mapping))
        return call_method(mapping, str_pop, key, fallback);
    return steal(_PyDict_Pop(mapping, key, fallback));
}

/// `mapping[key]`. Borrows all; new reference.
Ref mapping_item(PyObject *mapping, PyObject *key)
{
    if (!PyDict_CheckExact(mapping))
        return steal(PyObject_GetItem(mapping, key));
    PyObject *value = PyDict_GetItemWithError(mapping, key);
    if (value != nullptr)
        return incref(value);
    if (!PyErr_Occurred()) {
        // KeyError(key), the key as the one argument even when it is a tuple.
        Ref args = steal(PyTuple_Pack(1, key));
        if (args)
            PyErr_SetObject(PyExc_KeyError, args.get());
    }
    return Ref();
}

/// `key in mapping`. Borrows all; 1, 0 or -1.
int mapping_contains(PyObject *mapping, PyObject *key)
{
    return PyDict_CheckExact(mapping) ? PyDict_Contains(mapping, key) : PySequence_Contains(mapping, key);
}

/// Whether `date`, a datetime, is naive: its utcoffset() is None. An exact
/// datetime answers without the call when it has no tzinfo or a fixed-offset
/// timezone (a final type). 1, 0 or -1.
int is_naive(PyObject *date)
{
    if (PyDateTime_CheckExact(date)) {
        PyObject *tzinfo = PyDateTime_DATE_GET_TZINFO(date);
        if (tzinfo == Py_None)
            return 1;
        if (Py_IS_TYPE(tzinfo, Py_TYPE(PyDateTime_TimeZone_UTC)))
            return 0;
    }
    Ref offset = call_method(date, str_utcoffset);
    if (!offset)
        return -1;
    return offset.get() == Py_None;
}

/// One call of parse_payload: its locals, named as in the Python, and where
/// it stands, so that a failure can be reported at the line that failed.
class PayloadTranslation {
public:
    PayloadTranslation(Function *self, PyObject *cls, PyObject *payload)
        : self_(self), cls_(cls), payload_(payload)
    {
    }

    /// The steps, in order; the mail, or empty after fail() has run.
    Ref run();

private:
    int read_header();
    int remove_attachments();
    int build_record();
    int add_body();
    Ref address_list(PyObject *key);
    Ref mail_date();
    Ref converted_attachments();
    Ref raw_content();
    int choose_recipients();
    int add_recipients();
    int construct_and_validate();

    /// Marks the start of the step on `line`.
    void at(int line) { line_ = line; }

    /// The list comprehension `[... for variable in iterable]` of the current
    /// line: `body(item, list)` appends what one item gives (0 or -1). A
    /// failure of iter() belongs to the line; one inside the loop to the
    /// comprehension, which fail() then reports too. New reference.
    template <typename Body>
    Ref comprehension(const char *variable, PyObject *iterable, Body body);
    /// Reports the pending exception: puts the removed attachments back, then
    /// adds the traceback entries of the failing line.
    void fail();

    Function *self_;
    PyObject *cls_;
    PyObject *payload_;
    Ref header;
    Ref attachments;
    Ref content;
    Ref total_recipients;
    Ref parsed_mail;

    Ref no_attachments_;        // the default of pop(): the payload had none
    bool content_bound_ = false;  // `content` is bound once its display is complete
    bool recipients_stored_ = false;  // its last entry holds its value
    int line_ = 16;
    const char *loop_variable_ = nullptr;
    Ref loop_iterator_;
    Ref loop_item_;
    Ref loop_list_;              // an exact list read by index, no iterator made
    Py_ssize_t loop_index_ = 0;  // where its iterator would stand
};

template <typename Body>
Ref PayloadTranslation::comprehension(const char *variable, PyObject *iterable, Body body)
{
    const bool by_index = PyList_CheckExact(iterable);
    Ref iterator;
    if (!by_index) {
        iterator = steal(PyObject_GetIter(iterable));
        if (!iterator)
            return Ref();
    }
    Ref list = steal(PyList_New(0));
    if (!list)
        return Ref();
    loop_variable_ = variable;
    loop_item_ = Ref();
    loop_iterator_ = Ref();
    loop_list_ = Ref();
    if (by_index) {
        // What a list iterator does, without the iterator: the length is read
        // again before each item, and the loop ends the first time it is past.
        // fail() makes the iterator that a traceback entry shows.
        loop_list_ = incref(iterable);
        for (loop_index_ = 0; loop_index_ < PyList_GET_SIZE(iterable);) {
            loop_item_ = incref(PyList_GET_ITEM(iterable, loop_index_));
            ++loop_index_;
            if (body(loop_item_.get(), list.get()) < 0)
                return Ref();
            // Between items, as the interpreter's own loops do: signal handlers run.
            if (PyErr_CheckSignals() < 0)
                return Ref();
        }
    }
    else {
        loop_iterator_ = incref(iterator.get());
        // The loop variable keeps the last item when the iterator fails, as
        // Python's own comprehension leaves it.
        while (Ref item = steal(PyIter_Next(iterator.get()))) {
            loop_item_ = std::move(item);
            if (body(loop_item_.get(), list.get()) < 0)
                return Ref();
            if (PyErr_CheckSignals() < 0)
                return Ref();
        }
        if (PyErr_Occurred())
            return Ref();
    }
    loop_variable_ = nullptr;
    loop_iterator_ = Ref();
    loop_list_ = Ref();
    return list;
}

Ref PayloadTranslation::run()
{
    if (read_header() < 0 || remove_attachments() < 0 || build_record() < 0 ||
        choose_recipients() < 0 || add_recipients() < 0 || construct_and_validate() < 0) {
        fail();
        return Ref();
    }
    return std::move(parsed_mail);
}

int PayloadTranslation::read_header()
{
    at(16);
    header = mapping_item(payload_, str_headers);
    return header ? 0 : -1;
}

int PayloadTranslation::remove_attachments()
{
    at(17);
    no_attachments_ = steal(PyList_New(0));
    if (!no_attachments_)
        return -1;
    attachments = mapping_pop(payload_, str_attachments, no_attachments_.get());
    return attachments ? 0 : -1;
}

int PayloadTranslation::build_record()
{
    // A copy of the record's keys is a copy of their table: each entry below
    // then only takes its value. Until the recipients are stored, their key
    // is left out of what a traceback shows (fail()).
    content = steal(PyDict_Copy(record_keys));
    if (!content)
        return -1;
    PyObject *record = content.get();
    at(19);
    Ref subject = mapping_get(header.get(), str_subject, str_empty);
    if (!subject || PyDict_SetItem(record, str_subject, subject.get()) < 0)
        return -1;
    if (add_body() < 0)
        return -1;
    at(22);
    Ref mail_from = mapping_get(header.get(), str_from, str_empty);
    if (!mail_from || PyDict_SetItem(record, str_mail_from, mail_from.get()) < 0)
        return -1;
    at(23);
    Ref mail_to = address_list(str_to);
    if (!mail_to || PyDict_SetItem(record, str_mail_to, mail_to.get()) < 0)
        return -1;
    at(24);
    Ref mail_cc = address_list(str_cc);
    if (!mail_cc || PyDict_SetItem(record, str_mail_cc, mail_cc.get()) < 0)
        return -1;
    at(25);
    Ref mail_bcc = address_list(str_bcc);
    if (!mail_bcc || PyDict_SetItem(record, str_mail_bcc, mail_bcc.get()) < 0)
        return -1;
    at(26);
    Ref date = mail_date();
    if (!date || PyDict_SetItem(record, str_mail_date, date.get()) < 0)
        return -1;
    at(27);
    Ref converted = converted_attachments();
    if (!converted || PyDict_SetItem(record, str_attachments, converted.get()) < 0)
        return -1;
    at(28);
    Ref raw = raw_content();
    if (!raw || PyDict_SetItem(record, str_raw_content, raw.get()) < 0)
        return -1;
    content_bound_ = true;
    return 0;
}

// An "html" of None means that the message has no HTML part: the mail is
// then a plain-text one, instead of an HTML mail without a body.
int PayloadTranslation::add_body()
{
    at(20);
    const int has_html = mapping_contains(payload_, str_html);
    if (has_html < 0 || PyDict_SetItem(content.get(), str_is_html, has_html ? Py_True : Py_False) < 0)
        return -1;
    at(21);
    Ref plain = mapping_get(payload_, str_plain);
    if (!plain)
        return -1;
    Ref html = mapping_get(payload_, str_html, plain.get());
    if (!html)
        return -1;
    PyObject *body = html.get();
    if (has_html && body == Py_None) {
        if (PyDict_SetItem(content.get(), str_is_html, Py_False) < 0)
            return -1;
        body = plain.get();
    }
    return PyDict_SetItem(content.get(), str_content, body);
}

// A text header is split where a comma separates two addresses, not inside
// a quoted display name, an angle-bracketed address or a comment; anything
// else is split and stripped through its own methods, as Python code would.
Ref PayloadTranslation::address_list(PyObject *key)
{
    Ref value = mapping_get(header.get(), key, str_empty);
    if (!value)
        return Ref();
    if (value.get() == str_empty)  // the default: no such header
        return steal(PyList_New(0));
    if (PyUnicode_Check(value.get()))
        return split_addresses(value.get());
    Ref pieces = call_method(value.get(), str_split, str_comma);
    if (!pieces)
        return Ref();
    return comprehension("x", pieces.get(), [](PyObject *x, PyObject *list) {
        const int kept = PyObject_IsTrue(x);
        if (kept <= 0)
            return kept;
        Ref stripped = call_method(x, str_strip);
        if (!stripped)
            return -1;
        const int blank = PyObject_Not(stripped.get());
        if (blank != 0)
            return blank < 0 ? -1 : 0;
        return PyList_Append(list, stripped.get());
    });
}

/// Days from 1970-01-01 to the proleptic Gregorian date y-m-d.
long long days_from_civil(long long y, long long m, long long d)
{
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yoe = y - era * 400;                            // [0, 399]
    const long long doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;    // [0, 146096]
    return era * 146097 + doe - 719468;
}

/// `date.timestamp()` of an exact datetime whose zone is None (read as UTC)
/// or an exact timezone, computed as datetime.timestamp() does it: the
/// microseconds since the epoch, exactly, divided by 10**6 with one correct
/// rounding (exact in a double up to 2**53 microseconds, about 285 years
/// either side of 1970). Neither type's methods can be replaced. A new float;
/// empty with no error set where this does not apply; empty with an error set.
Ref exact_timestamp(PyObject *date)
{
    if (!PyDateTime_CheckExact(date))
        return Ref();
    PyObject *tzinfo = PyDateTime_DATE_GET_TZINFO(date);
    long long offset_us = 0;
    if (tzinfo != Py_None && tzinfo != PyDateTime_TimeZone_UTC) {
        if (!Py_IS_TYPE(tzinfo, Py_TYPE(PyDateTime_TimeZone_UTC)))
            return Ref();
        // timezone.utcoffset() takes None and gives the fixed offset.
        PyObject *stack[] = {tzinfo, Py_None};
        Ref offset = steal(PyObject_VectorcallMethod(str_utcoffset, stack,
                                                     2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        if (!offset)
            return Ref();
        if (!PyDelta_Check(offset.get())) {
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

// A date without a zone (or with -0000) is Universal Time; reading the naive
// datetime in the host's zone would make the timestamp depend on the server.
Ref PayloadTranslation::mail_date()
{
    Ref parse = load_global(self_->globals, self_->builtins, str_parsedate_to_datetime);
    if (!parse)
        return Ref();
    Ref date = mapping_item(header.get(), str_date);
    if (!date)
        return Ref();
    Ref parsed = steal(PyObject_CallOneArg(parse.get(), date.get()));
    if (!parsed)
        return Ref();
    Ref timestamp = exact_timestamp(parsed.get());
    if (timestamp || PyErr_Occurred())
        return timestamp;
    if (PyDateTime_Check(parsed.get())) {
        const int naive = is_naive(parsed.get());
        if (naive < 0)
            return Ref();
        if (naive) {
            PyObject *stack[] = {parsed.get(), PyDateTime_TimeZone_UTC};
            parsed = steal(PyObject_VectorcallMethod(str_replace, stack,
                                                     1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                     kwnames_tzinfo));
            if (!parsed)
                return Ref();
        }
    }
    return call_method(parsed.get(), str_timestamp);
}

Ref PayloadTranslation::converted_attachments()
{
    return comprehension("attach", attachments.get(), [this](PyObject *attach, PyObject *list) {
        Ref attachment = call_method(cls_, str_parse_attachment, attach);
        return attachment ? PyList_Append(list, attachment.get()) : -1;
    });
}

Ref PayloadTranslation::raw_content()
{
    Ref json = load_global(self_->globals, self_->builtins, str_json);
    if (!json)
        return Ref();
    Ref dumps = steal(PyObject_GetAttr(json.get(), str_dumps));
    if (!dumps)
        return Ref();
    PyObject *args[] = {payload_, Py_False};
    return steal(PyObject_Vectorcall(dumps.get(), args, 1, kwnames_ensure_ascii));
}

// Bcc recipients are addressed alone: a non-empty Bcc list replaces To and Cc.
int PayloadTranslation::choose_recipients()
{
    at(30);
    PyObject *mail_bcc = PyDict_GetItemWithError(content.get(), str_mail_bcc);
    if (mail_bcc == nullptr)
        return -1;
    if (PyList_GET_SIZE(mail_bcc) > 0) {
        at(31);
        total_recipients = incref(mail_bcc);
        return 0;
    }
    at(33);
    PyObject *mail_to = PyDict_GetItemWithError(content.get(), str_mail_to);
    PyObject *mail_cc = mail_to != nullptr ? PyDict_GetItemWithError(content.get(), str_mail_cc) : nullptr;
    if (mail_cc == nullptr)
        return -1;
    total_recipients = steal(PySequence_Concat(mail_to, mail_cc));
    return total_recipients ? 0 : -1;
}

int PayloadTranslation::add_recipients()
{
    at(34);
    Ref emails = comprehension("x", total_recipients.get(), [this](PyObject *x, PyObject *list) {
        Ref sender = call_method(cls_, str_get_sender_dict, x);
        if (!sender)
            return -1;
        Ref email = mapping_item(sender.get(), str_email);
        return email ? PyList_Append(list, email.get()) : -1;
    });
    if (!emails)
        return -1;
    if (PyDict_SetItem(content.get(), str_mail_recipients, emails.get()) < 0)
        return -1;
    recipients_stored_ = true;
    return 0;
}

int PayloadTranslation::construct_and_validate()
{
    at(35);
    parsed_mail = call_with_mapping(cls_, content.get());
    if (!parsed_mail)
        return -1;
    at(36);
    Ref validated = call_method(parsed_mail.get(), str_validate);
    return validated ? 0 : -1;
}

// A failed call gives the caller's payload its attachments back, so that a
// message that is retried or stored after the failure has lost nothing.
void PayloadTranslation::fail()
{
    MAIL_ASSERT_ERROR_SET();
    if (attachments && attachments.get() != no_attachments_.get()) {
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        if (PyObject_SetItem(payload_, str_attachments, attachments.get()) < 0)
            PyErr_Clear();
        PyErr_Restore(type, value, traceback);
    }
    if (content_bound_ && !recipients_stored_) {
        // The record's last key is there from the start: it is left out of
        // what the traceback shows until it holds its value.
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        if (PyDict_DelItem(content.get(), str_mail_recipients) < 0)
            PyErr_Clear();
        PyErr_Restore(type, value, traceback);
    }
#if MAIL_INLINED_COMPREHENSIONS
    // An inlined loop restores its variable (unbound here) when it is left.
    PyObject *const locals[] = {
        cls_, payload_, header.get(), attachments.get(), nullptr, nullptr,
        content_bound_ ? content.get() : nullptr, total_recipients.get(), parsed_mail.get(),
    };
#else
    if (loop_variable_ != nullptr && loop_list_) {
        // The iterator of the list, standing after the current item.
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        loop_iterator_ = steal(PyObject_GetIter(loop_list_.get()));
        if (loop_iterator_) {
            Ref index = steal(PyLong_FromSsize_t(loop_index_));
            Ref set = index ? steal(PyObject_CallMethodOneArg(loop_iterator_.get(), str___setstate__,
                                                              index.get()))
                            : Ref();
            if (!set)
                loop_iterator_ = Ref();
        }
        PyErr_Clear();
        PyErr_Restore(type, value, traceback);
    }
    if (loop_variable_ != nullptr)
        function_listcomp_traceback(self_, line_, loop_variable_, loop_iterator_.get(),
                                    loop_item_.get());
    PyObject *const locals[] = {
        cls_, payload_, header.get(), attachments.get(), content_bound_ ? content.get() : nullptr,
        total_recipients.get(), parsed_mail.get(),
    };
#endif
    function_traceback(self_, line_, locals);
}

PyObject *parse_payload(Function *self, PyObject *cls, PyObject *payload)
{
    return PayloadTranslation(self, cls, payload).run().release();
}

}  // namespace

const FunctionSpec parse_attachment_spec = {
    {"parse_attachment", "PelornMail.parse_attachment", 10, 2, CO_OPTIMIZED | CO_NEWLOCALS,
     parse_attachment_locals, 3},
    parse_attachment,
};

int translation_init()
{
    if (PyDateTimeAPI == nullptr)
        PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr)
        return -1;
    if (record_keys != nullptr)
        return 0;
    Ref keys = steal(PyDict_New());
    if (!keys)
        return -1;
    for (PyObject *key : {str_subject, str_is_html, str_content, str_mail_from, str_mail_to,
                          str_mail_cc, str_mail_bcc, str_mail_date, str_attachments,
                          str_raw_content, str_mail_recipients}) {
        if (PyDict_SetItem(keys.get(), key, Py_None) < 0)
            return -1;
    }
    record_keys = keys.release();
    return 0;
}

const FunctionSpec parse_payload_spec = {
    {"parse_payload", "PelornMail.parse_payload", 15, 2, CO_OPTIMIZED | CO_NEWLOCALS,
     parse_payload_locals, parse_payload_nlocals},
    parse_payload,
};

}  // namespace mail
