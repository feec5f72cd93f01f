// The two class methods of PelornMail. They perform the Python of the class
// body of pelorn/_source/mail.py, at the lines of lines.hpp (the ones that
// traceback entries report); the helpers that it calls (_call_with_mapping,
// _address_pieces, _null_html_as_plain, _as_utc and the wrapper that puts
// the attachments back on failure) are below the class in that file.
#include "translation.hpp"

#include "addresses.hpp"
#include "compat.hpp"
#include "dates.hpp"
#include "frame_guard.hpp"
#include "globals.hpp"
#include "json_text.hpp"
#include "kwcall.hpp"
#include "lines.hpp"
#include "pending_error.hpp"

namespace mail {

namespace {

// ---------------------------------------------------------------- parse_attachment

const char *const parse_attachment_locals[] = {"cls", "attachment", "parsed"};

PyObject *parse_attachment(Function *self, PyObject *cls, PyObject *attachment)
{
    const Names &names = self->state->names;
    Ref mail_attachment = load_global(self->globals, self->builtins, names.str_MailAttachment);
    Ref parsed;
    if (mail_attachment) {
        Ref from_display = steal(PyObject_GetAttr(mail_attachment.get(), names.str_from_display));
        if (from_display)
            parsed = call_with_mapping(names, from_display.get(), attachment);
    }
    if (!parsed) {
        PyObject *const locals[] = {cls, attachment, nullptr};
        self->entry_codes.add_entry(line::from_display, self->globals, locals);
        return nullptr;
    }
    return parsed.release();
}

// ---------------------------------------------------------------- parse_payload

// From 3.12 on the comprehensions are inlined (PEP 709): their loop variables
// are locals of parse_payload itself, and a failure inside one of the loops
// has no frame of its own.
#if MAIL_INLINED_COMPREHENSIONS
const char *const parse_payload_locals[] = {
    "cls", "payload", "header", "attachments", "x", "attach", "content", "total_recipients",
    "parsed_mail",
};
#else
const char *const parse_payload_locals[] = {
    "cls", "payload", "header", "attachments", "content", "total_recipients", "parsed_mail",
};
#endif
constexpr int parse_payload_nlocals =
    static_cast<int>(sizeof parse_payload_locals / sizeof parse_payload_locals[0]);

/// `object.name(args...)`, looked up afresh. Borrows all; new reference.
template <typename... Args>
Ref call_method(PyObject *object, PyObject *name, Args... args)
{
    PyObject *stack[] = {object, args...};
    return steal(PyObject_VectorcallMethod(
        name, stack, (1 + sizeof...(args)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

/// `function(args...)`. Borrows all; new reference.
template <typename... Args>
Ref call(PyObject *function, Args... args)
{
    PyObject *stack[] = {nullptr, args...};
    return steal(PyObject_Vectorcall(function, stack + 1,
                                     sizeof...(args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// The methods of an exact dict cannot be replaced, so for one the dict's own
// operation stands in for the method call; any other mapping gets the call.

/// `mapping.get(key)`. Borrows all; new reference.
Ref mapping_get(const Names &names, PyObject *mapping, PyObject *key)
{
    if (!PyDict_CheckExact(mapping))
        return call_method(mapping, names.str_get, key);
    PyObject *value;
    if (PyDict_GetItemRef(mapping, key, &value) < 0)
        return Ref();
    return value != nullptr ? steal(value) : incref(Py_None);
}

/// `mapping.get(key, fallback)`. Borrows all; new reference.
Ref mapping_get(const Names &names, PyObject *mapping, PyObject *key, PyObject *fallback)
{
    if (!PyDict_CheckExact(mapping))
        return call_method(mapping, names.str_get, key, fallback);
    PyObject *value;
    const int found = PyDict_GetItemRef(mapping, key, &value);
    if (found < 0)
        return Ref();
    return found ? steal(value) : incref(fallback);
}

/// `mapping[key]`. Borrows all; new reference.
Ref mapping_item(PyObject *mapping, PyObject *key)
{
    if (!PyDict_CheckExact(mapping))
        return steal(PyObject_GetItem(mapping, key));
    PyObject *value;
    const int found = PyDict_GetItemRef(mapping, key, &value);
    if (found != 0)
        return steal(value);
    // KeyError(key), the key as the one argument even when it is a tuple.
    Ref args = steal(PyTuple_Pack(1, key));
    if (args)
        PyErr_SetObject(PyExc_KeyError, args.get());
    return Ref();
}

/// `key in mapping`. Borrows all; 1, 0 or -1.
int mapping_contains(PyObject *mapping, PyObject *key)
{
    return PyDict_CheckExact(mapping) ? PyDict_Contains(mapping, key) : PySequence_Contains(mapping, key);
}

/// One call of parse_payload: its locals, named as in the Python, and where
/// it stands, so that a failure can be reported at the line that failed.
///
/// The record's values are computed into locals of their own first and the
/// record is made once they all exist, as Python evaluates a dict display:
/// no callee can reach the record before line 29, and what lines 30 to 34
/// read is what this call holds itself.
class PayloadTranslation {
public:
    /// The call owns `cls` and `payload` while this runs.
    PayloadTranslation(Function *self, PyObject *cls, PyObject *payload)
        : self_(self), state_(*self->state), names_(self->state->names), cls_(cls),
          payload_(payload)
    {
    }

    /// The steps, in order; the mail, or empty after fail() has run.
    Ref run();

private:
    int read_header();
    int remove_attachments();
    int compute_fields();
    int compute_body();
    Ref address_list(PyObject *key);
    Ref mail_date();
    Ref converted_attachments();
    Ref raw_content();
    int make_record();
    int choose_recipients();
    int add_recipients();
    int construct_and_validate();

    /// Marks the start of the step on `line`.
    void at(int line) { line_ = line; }

    /// The list comprehension `[... for variable in iterable]` of the current
    /// line: `body(item, list)` appends what one item gives (0 or -1). A
    /// failure of iter() belongs to the line; one inside the loop to the
    /// comprehension, which fail() then reports too. New reference. A null
    /// `iterable` is an empty list that was never made.
    template <typename Body>
    Ref comprehension(PyObject *iterable, Body body);
    /// Reports the pending exception: adds the traceback entries of the
    /// failing line, then puts the removed attachments back.
    void fail();
    /// The traceback entries of the failing line (fail()'s first part).
    void add_traceback_entries();

    Function *self_;
    const State &state_;
    const Names &names_;
    PyObject *cls_;
    PyObject *payload_;
    Ref header;
    Ref attachments;
    Ref content;
    Ref total_recipients;
    Ref parsed_mail;

    // The record's values, until the record holds them.
    Ref subject_;
    bool is_html_ = false;
    Ref body_;
    Ref mail_from_;
    Ref mail_to_;
    Ref mail_cc_;
    Ref mail_bcc_;
    Ref mail_date_;
    Ref converted_;
    Ref raw_content_;

    Ref no_attachments_;  // the default of pop() handed to a mapping's own pop()
    // An exact dict had no attachments: `attachments` is then an empty list,
    // made only for a traceback entry, the one place where it shows.
    bool attachments_absent_ = false;
    int line_ = line::header;
    bool in_comprehension_ = false;  // of the current line
    Ref loop_iterator_;
    Ref loop_item_;
    Ref loop_list_;              // an exact list read by index, no iterator made
    Py_ssize_t loop_index_ = 0;  // where its iterator would stand
};

template <typename Body>
Ref PayloadTranslation::comprehension(PyObject *iterable, Body body)
{
    const bool by_index = iterable == nullptr || PyList_CheckExact(iterable);
    Ref iterator;
    if (!by_index) {
        iterator = steal(PyObject_GetIter(iterable));
        if (!iterator)
            return Ref();
    }
#if !MAIL_INLINED_COMPREHENSIONS
    // The comprehension is a frame of its own, entered with its iterator.
    FrameGuard frame;
    if (frame.enter() < 0)
        return Ref();
#endif
    Ref list = steal(PyList_New(0));
    if (!list)
        return Ref();
    in_comprehension_ = true;
    loop_item_ = Ref();
    loop_iterator_ = Ref();
    loop_list_ = Ref();
    if (by_index) {
        // What a list iterator does, without the iterator: the length is read
        // again before each item, and the loop ends the first time it is past.
        // fail() makes the iterator that a traceback entry shows.
        loop_list_ = incref(iterable);
        for (loop_index_ = 0; loop_list_ && loop_index_ < PyList_GET_SIZE(loop_list_.get());) {
            loop_item_ = steal(PyList_GetItemRef(loop_list_.get(), loop_index_));
            if (!loop_item_) {
                // Another thread (free-threaded builds) shortened the list
                // after its length was read: its end, as a list iterator
                // would find it.
                if (!PyErr_ExceptionMatches(PyExc_IndexError))
                    return Ref();
                PyErr_Clear();
                break;
            }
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
    in_comprehension_ = false;
    loop_iterator_ = Ref();
    loop_list_ = Ref();
    return list;
}

Ref PayloadTranslation::run()
{
    if (read_header() < 0 || remove_attachments() < 0 || compute_fields() < 0 ||
        make_record() < 0 || choose_recipients() < 0 || add_recipients() < 0 ||
        construct_and_validate() < 0) {
        fail();
        return Ref();
    }
    return std::move(parsed_mail);
}

int PayloadTranslation::read_header()
{
    at(line::header);
    header = mapping_item(payload_, names_.str_headers);
    return header ? 0 : -1;
}

int PayloadTranslation::remove_attachments()
{
    at(line::attachments);
    if (PyDict_CheckExact(payload_)) {
        // The dict's own pop() runs no Python code with the default.
        attachments = steal(dict_pop(payload_, names_.str_attachments, state_.absent));
        if (attachments.get() == state_.absent) {
            attachments = Ref();
            attachments_absent_ = true;
            return 0;
        }
        return attachments ? 0 : -1;
    }
    // Any other mapping's pop() is handed the default list itself.
    no_attachments_ = steal(PyList_New(0));
    if (!no_attachments_)
        return -1;
    attachments = call_method(payload_, names_.str_pop, names_.str_attachments, no_attachments_.get());
    return attachments ? 0 : -1;
}

int PayloadTranslation::compute_fields()
{
    at(line::subject);
    subject_ = mapping_get(names_, header.get(), names_.str_subject, names_.str_empty);
    if (!subject_ || compute_body() < 0)
        return -1;
    at(line::mail_from);
    mail_from_ = mapping_get(names_, header.get(), names_.str_from, names_.str_empty);
    if (!mail_from_)
        return -1;
    at(line::mail_to);
    if (!(mail_to_ = address_list(names_.str_to)))
        return -1;
    at(line::mail_cc);
    if (!(mail_cc_ = address_list(names_.str_cc)))
        return -1;
    at(line::mail_bcc);
    if (!(mail_bcc_ = address_list(names_.str_bcc)))
        return -1;
    at(line::mail_date);
    if (!(mail_date_ = mail_date()))
        return -1;
    at(line::converted_attachments);
    if (!(converted_ = converted_attachments()))
        return -1;
    at(line::raw_content);
    raw_content_ = raw_content();
    return raw_content_ ? 0 : -1;
}

// An "html" of None means that the message has no HTML part: the mail is
// then a plain-text one, instead of an HTML mail without a body.
int PayloadTranslation::compute_body()
{
    at(line::is_html);
    const int has_html = mapping_contains(payload_, names_.str_html);
    if (has_html < 0)
        return -1;
    at(line::content);
    Ref plain;
    Ref html;
    if (PyDict_CheckExact(payload_)) {
        plain = mapping_get(names_, payload_, names_.str_plain);
        if (!plain)
            return -1;
        html = mapping_get(names_, payload_, names_.str_html, plain.get());
    }
    else {
        // The outer get is looked up before the inner call runs, as Python
        // evaluates payload.get("html", payload.get("plain")).
        Ref outer_get = steal(PyObject_GetAttr(payload_, names_.str_get));
        if (!outer_get)
            return -1;
        plain = call_method(payload_, names_.str_get, names_.str_plain);
        if (!plain)
            return -1;
        html = call(outer_get.get(), names_.str_html, plain.get());
    }
    if (!html)
        return -1;
    is_html_ = has_html && html.get() != Py_None;
    body_ = is_html_ || !has_html ? std::move(html) : std::move(plain);
    return 0;
}

// A text header is split where a comma separates two addresses, not inside
// a quoted display name, an angle-bracketed address or a comment; anything
// else is split and stripped through its own methods, as Python code would.
Ref PayloadTranslation::address_list(PyObject *key)
{
    Ref value = mapping_get(names_, header.get(), key, names_.str_empty);
    if (!value)
        return Ref();
    if (value.get() == names_.str_empty)  // the default: no such header
        return steal(PyList_New(0));
    if (PyUnicode_Check(value.get()))
        return split_addresses(value.get());
    Ref pieces = call_method(value.get(), names_.str_split, names_.str_comma);
    if (!pieces)
        return Ref();
    return comprehension(pieces.get(), [this](PyObject *x, PyObject *list) {
        const int kept = PyObject_IsTrue(x);
        if (kept <= 0)
            return kept;
        Ref stripped = call_method(x, names_.str_strip);
        if (!stripped)
            return -1;
        const int blank = PyObject_Not(stripped.get());
        if (blank != 0)
            return blank < 0 ? -1 : 0;
        return PyList_Append(list, stripped.get());
    });
}

Ref PayloadTranslation::mail_date()
{
    Ref parse = load_global(self_->globals, self_->builtins, names_.str_parsedate_to_datetime);
    if (!parse)
        return Ref();
    Ref date = mapping_item(header.get(), names_.str_date);
    if (!date)
        return Ref();
    Ref parsed = steal(PyObject_CallOneArg(parse.get(), date.get()));
    if (!parsed)
        return Ref();
    return mail_timestamp(state_, parsed.get());
}

Ref PayloadTranslation::converted_attachments()
{
    PyObject *entries = attachments_absent_ ? nullptr : attachments.get();
    return comprehension(entries, [this](PyObject *attach, PyObject *list) {
        Ref attachment = call_method(cls_, names_.str_parse_attachment, attach);
        return attachment ? PyList_Append(list, attachment.get()) : -1;
    });
}

Ref PayloadTranslation::raw_content()
{
    Ref json = load_global(self_->globals, self_->builtins, names_.str_json);
    if (!json)
        return Ref();
    Ref dumps = steal(PyObject_GetAttr(json.get(), names_.str_dumps));
    if (!dumps)
        return Ref();
    // The interpreter's own dumps, unchanged, on a plain payload: its text.
    if (Ref text = json_text(state_.json, dumps.get(), payload_))
        return text;
    PyObject *args[] = {payload_, Py_False};
    return steal(PyObject_Vectorcall(dumps.get(), args, 1, names_.kwnames_ensure_ascii));
}

int PayloadTranslation::make_record()
{
    // The dict display is made on its first line, afresh at each call and
    // key by key in its order, as Python builds it.
    at(line::record);
    Ref record = steal(PyDict_New());
    if (!record)
        return -1;
    PyObject *const values[record_field_count] = {
        subject_.get(), is_html_ ? Py_True : Py_False, body_.get(), mail_from_.get(),
        mail_to_.get(), mail_cc_.get(), mail_bcc_.get(), mail_date_.get(), converted_.get(),
        raw_content_.get(),
    };
    for (size_t i = 0; i < record_field_count; ++i) {
        if (PyDict_SetItem(record.get(), names_.*record_fields[i], values[i]) < 0)
            return -1;
    }
    content = std::move(record);
    return 0;
}

// Bcc recipients are addressed alone: a non-empty Bcc list replaces To and Cc.
int PayloadTranslation::choose_recipients()
{
    at(line::bcc_test);
    if (PyList_GET_SIZE(mail_bcc_.get()) > 0) {
        at(line::bcc_recipients);
        total_recipients = incref(mail_bcc_.get());
        return 0;
    }
    at(line::to_cc_recipients);
    // The sum of two empty lists, a new empty list, is made without the sum.
    if (PyList_GET_SIZE(mail_to_.get()) == 0 && PyList_GET_SIZE(mail_cc_.get()) == 0)
        total_recipients = steal(PyList_New(0));
    else
        total_recipients = steal(PySequence_Concat(mail_to_.get(), mail_cc_.get()));
    return total_recipients ? 0 : -1;
}

int PayloadTranslation::add_recipients()
{
    at(line::mail_recipients);
    Ref emails = comprehension(total_recipients.get(), [this](PyObject *x, PyObject *list) {
        Ref sender = call_method(cls_, names_.str_get_sender_dict, x);
        if (!sender)
            return -1;
        Ref email = mapping_item(sender.get(), names_.str_email);
        return email ? PyList_Append(list, email.get()) : -1;
    });
    if (!emails)
        return -1;
    return PyDict_SetItem(content.get(), names_.str_mail_recipients, emails.get());
}

int PayloadTranslation::construct_and_validate()
{
    at(line::construction);
    parsed_mail = call_with_mapping(names_, cls_, content.get());
    if (!parsed_mail)
        return -1;
    at(line::validation);
    Ref validated = call_method(parsed_mail.get(), names_.str_validate);
    return validated ? 0 : -1;
}

// A failed call gives the caller's payload its attachments back, so that a
// message that is retried or stored after the failure has lost nothing.
void PayloadTranslation::fail()
{
    MAIL_ASSERT_ERROR_SET();
    add_traceback_entries();
    if (attachments && !attachments_absent_ && attachments.get() != no_attachments_.get()) {
        // As the listing's except clause does it: the failure is the one
        // being handled (sys.exc_info()), its traceback already holds this
        // call's entry, and what the assignment raises is dropped.
        HandledError handled;
        PyObject_SetItem(payload_, names_.str_attachments, attachments.get());
    }
}

void PayloadTranslation::add_traceback_entries()
{
    if (attachments_absent_ && !attachments) {
        PendingError pending;
        attachments = steal(PyList_New(0));
    }
#if MAIL_INLINED_COMPREHENSIONS
    // An inlined loop restores its variable (unbound here) when it is left.
    PyObject *const locals[] = {
        cls_, payload_, header.get(), attachments.get(), nullptr, nullptr,
        content.get(), total_recipients.get(), parsed_mail.get(),
    };
#else
    if (in_comprehension_ && loop_list_) {
        // The iterator of the list, standing after the current item.
        PendingError pending;
        loop_iterator_ = steal(PyObject_GetIter(loop_list_.get()));
        if (loop_iterator_) {
            Ref index = steal(PyLong_FromSsize_t(loop_index_));
            Ref set = index ? steal(PyObject_CallMethodOneArg(loop_iterator_.get(),
                                                              names_.str___setstate__, index.get()))
                            : Ref();
            if (!set)
                loop_iterator_ = Ref();
        }
    }
    if (in_comprehension_)
        self_->entry_codes.add_listcomp_entry(line_, self_->globals, loop_iterator_.get(),
                                              loop_item_.get());
    PyObject *const locals[] = {
        cls_, payload_, header.get(), attachments.get(), content.get(),
        total_recipients.get(), parsed_mail.get(),
    };
#endif
    self_->entry_codes.add_entry(line_, self_->globals, locals);
}

PyObject *parse_payload(Function *self, PyObject *cls, PyObject *payload)
{
    return PayloadTranslation(self, cls, payload).run().release();
}

// The lines where each function's traceback entries stand, with the loop
// variable of each line's list comprehension (the one whose failures get an
// entry of the comprehension's own before 3.12), as the build finds it.
#define MAIL_ENTRY(name) EntryLine{line::name, loop_variable::name}
const EntryLine parse_attachment_entries[] = {MAIL_ENTRY(from_display)};

const EntryLine parse_payload_entries[] = {
    MAIL_ENTRY(header),
    MAIL_ENTRY(attachments),
    MAIL_ENTRY(record),
    MAIL_ENTRY(subject),
    MAIL_ENTRY(is_html),
    MAIL_ENTRY(content),
    MAIL_ENTRY(mail_from),
    MAIL_ENTRY(mail_to),
    MAIL_ENTRY(mail_cc),
    MAIL_ENTRY(mail_bcc),
    MAIL_ENTRY(mail_date),
    MAIL_ENTRY(converted_attachments),
    MAIL_ENTRY(raw_content),
    MAIL_ENTRY(bcc_test),
    MAIL_ENTRY(bcc_recipients),
    MAIL_ENTRY(to_cc_recipients),
    MAIL_ENTRY(mail_recipients),
    MAIL_ENTRY(construction),
    MAIL_ENTRY(validation),
};
#undef MAIL_ENTRY

}  // namespace

const FunctionSpec parse_attachment_spec = {
    {"parse_attachment", "PelornMail.parse_attachment", line::parse_attachment_decorator, 2,
     CO_OPTIMIZED | CO_NEWLOCALS,
     parse_attachment_locals, 3},
    parse_attachment,
    parse_attachment_entries,
};

const FunctionSpec parse_payload_spec = {
    {"parse_payload", "PelornMail.parse_payload", line::parse_payload_decorator, 2,
     CO_OPTIMIZED | CO_NEWLOCALS,
     parse_payload_locals, parse_payload_nlocals},
    parse_payload,
    parse_payload_entries,
};

}  // namespace mail
