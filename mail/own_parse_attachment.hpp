// The class statement's own parse_attachment, called without its bound
// method: parse_payload converts each attachment entry through
// cls.parse_attachment, and where that lookup finds the classmethod that the
// class statement made, still wrapping the module's own function, it runs
// the function's body directly. Build with -DMAIL_DIRECT_PARSE_ATTACHMENT=0
// to make the bound call every time (the result is the same; only the speed
// differs).
#pragma once

#include "class_lookup.hpp"
#include "ref.hpp"

#ifndef MAIL_DIRECT_PARSE_ATTACHMENT
#define MAIL_DIRECT_PARSE_ATTACHMENT 1
#endif

namespace mail {

/// What the class statement made as parse_attachment, part of the module
/// state (zeroed until then): set once, while the module's statements run,
/// and read by every call after.
struct OwnParseAttachment {
    /// The built-in classmethod that the class statement stored (or NULL).
    PyObject *decorated;
    /// The module's function that it wrapped then.
    PyObject *function;
};

// `callable_offset` below: where a classmethod keeps its callable, as
// classmethod_layout.hpp gives it (-1: unknown).

/// Keeps `decorated` and `function` when the class statement's decorator made
/// a built-in classmethod of that very function. Borrows both.
void remember_own_parse_attachment(OwnParseAttachment &own, Py_ssize_t callable_offset, PyObject *decorated,
                                   PyObject *function);

/// For the entries of one translation, the function whose body
/// cls.parse_attachment (`name`) would run, where the lookup finds the
/// classmethod that `own` keeps, still wrapping its function; else empty,
/// with no error: then the bound call is made. The class's lookup is made
/// again only where it could find something else: while the version tags
/// of `cls` and its metaclass stand (class_lookup.hpp), what it found for
/// the last entry is what it would find again. The classmethod's callable
/// and the metaclass's getattro are checked at every entry, as no tag
/// covers them.
class RepeatedOwnParseAttachment {
public:
    /// `cls` and `name` borrowed, held by the caller while this lives.
    RepeatedOwnParseAttachment(const OwnParseAttachment &own, Py_ssize_t callable_offset, PyObject *cls,
                               PyObject *name)
        : own_(own), callable_offset_(callable_offset), cls_(cls), name_(name)
    {
    }

    /// The function for the next entry, or empty; new reference.
    Ref get();

private:
    const OwnParseAttachment &own_;
    Py_ssize_t callable_offset_;
    PyObject *cls_;
    PyObject *name_;
    bool kept_ = false;  // the last lookup found the class's own, under tags_
    ClassTags tags_;
};

int own_parse_attachment_traverse(const OwnParseAttachment &own, visitproc visit, void *arg);
void own_parse_attachment_clear(OwnParseAttachment &own);

}  // namespace mail
