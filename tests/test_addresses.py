"""Address lists of the To, Cc and Bcc headers: separating commas and
semicolons, display names, comments, domain literals and address groups,
checked against the table of expected entries and against the standard
library's own address parser."""

import collections
import email.utils
import inspect

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

# The tables of this file hold for the listing as for the module.
pytestmark = pytest.mark.listing_too


def mail_to(PelornMail, header):
    return PelornMail.parse_payload({"headers": {"date": "Mon, 2 Mar 2026 10:00:00", "to": header}}).mail_to


@pytest.mark.parametrize(
    "header, entries",
    [
        # Groups: the members are entries, the group's name, colon and semicolon are not.
        ("undisclosed-recipients:;", []),
        (
            "A Group:Ed Jones <c@a.test>,joe@where.test,John <jdoe@one.test>;",
            ["Ed Jones <c@a.test>", "joe@where.test", "John <jdoe@one.test>"],
        ),
        ('"a:b" <x@y>, c@d', ['"a:b" <x@y>', "c@d"]),
        ("Team: a@x, b@y; c@z", ["a@x", "b@y", "c@z"]),
        ("a@x, Team: b@y ; c@z", ["a@x", "b@y", "c@z"]),
        ("Open: a@x, b@y", ["a@x", "b@y"]),
        ("Empty:;, Other: ;a@x", ["a@x"]),
        ("G: a:b@c;", ["a:b@c"]),  # groups do not nest: a colon inside one is text
        ("<@route:u@d>, (note: x) v@w", ["<@route:u@d>", "(note: x) v@w"]),
        # A colon opens a group only after what could be a display name.
        (
            "Test User <t@example.ee>; Disclosed:andris@example.ee, bob@example.com",
            ["Test User <t@example.ee>", "andris@example.ee", "bob@example.com"],
        ),
        ("a@x: b@y", ["a@x: b@y"]),
        ("(Sales: EU) Team: a@x;", ["a@x"]),
        # Domain literals are brackets: no group, no separator inside.
        ("jdoe@[IPv6:fd42::dead:beef:1234]", ["jdoe@[IPv6:fd42::dead:beef:1234]"]),
        ("<u@[IPv6:fd::1]>, v@[10.0.0.1], w@[a,b]", ["<u@[IPv6:fd::1]>", "v@[10.0.0.1]", "w@[a,b]"]),
        ("x@[open, y@z", ["x@[open, y@z"]),
        # Semicolons typed as separators.
        ("a@example.com; b@example.com", ["a@example.com", "b@example.com"]),
        ("bill@example.com ,;;steve@example.com", ["bill@example.com", "steve@example.com"]),
        # Pieces of nothing but comments, blanks or an empty <> name no one.
        ("Monty Python: (hidden);", []),
        ("(Recipient list suppressed)", []),
        ("(foo),, (bar)", []),
        ("<>, (c) < (d) > (e), a@x", ["a@x"]),
        ("(open, comment", []),
        ("<open, bracket", ["<open, bracket"]),
        (
            "A Group(Some people):Chris Jones <c@(Chris's host.)public.example>, joe@example.org,"
            " John <jdoe@one.test> (my dear friend); (the end of the group)",
            ["Chris Jones <c@(Chris's host.)public.example>", "joe@example.org", "John <jdoe@one.test> (my dear friend)"],
        ),
        # Separating commas only.
        ('"Doe, John" <john@x>, b@x', ['"Doe, John" <john@x>', "b@x"]),
        ("a@x, , b@x,,", ["a@x", "b@x"]),
        ("Team (weekly, do not reply) <t@x>", ["Team (weekly, do not reply) <t@x>"]),
        ('"unclosed, a@x', ['"unclosed, a@x']),
    ],
)
def test_entries(PelornMail, header, entries):
    assert mail_to(PelornMail, header) == entries


def test_recipients_of_a_group_only_mail(PelornMail):
    # What a mail sent to Bcc recipients alone carries in its To header.
    mail = PelornMail.parse_payload(
        {"headers": {"date": "Mon, 2 Mar 2026 10:00:00", "to": "undisclosed-recipients:;", "cc": "c@x"}}
    )
    assert (mail.mail_to, mail.mail_recipients) == ([], ["c@x"])


# Realistic address lists: mailboxes with and without display names (quoted
# ones holding commas, colons and semicolons), comments, and groups.
local = st.from_regex(r"[a-z][a-z0-9.]{0,6}", fullmatch=True)
domain = st.from_regex(r"[a-z]{1,6}\.(test|example)", fullmatch=True)
literal = st.sampled_from(["[192.0.2.1]", "[IPv6:fd42::dead:beef:1234]", "[IPv6:2001:db8::1]"])
address = st.builds(lambda l, d: f"{l}@{d}", local, st.one_of(domain, domain, domain, literal))
word = st.from_regex(r"[A-Za-z][a-z]{0,6}", fullmatch=True)
quoted = st.from_regex(r'"[A-Za-z ,:;.]{1,12}"', fullmatch=True)
comment = st.from_regex(r"\([a-z ,:]{0,10}\)", fullmatch=True)
mailbox = st.one_of(
    address,
    st.builds(lambda n, a: f"{n} <{a}>", st.lists(word, min_size=1, max_size=3).map(" ".join), address),
    st.builds(lambda n, a: f"{n} <{a}>", quoted, address),
    st.builds(lambda a, c: f"{a} {c}", address, comment),
)
nobody = st.one_of(comment, st.just("<>"), st.builds(lambda c: f"{c} <> {c}", comment))
group = st.builds(
    lambda name, members, after: f"{name}: {', '.join(members)};{after}",
    st.one_of(word, quoted, st.builds(lambda w, c: f"{w}{c}", word, comment)),
    st.lists(st.one_of(mailbox, mailbox, nobody), max_size=3),
    st.one_of(st.just(""), comment.map(" ".join)),
)
separator = st.sampled_from([", ", ",", "; ", ";", " ,;; ", ",, "])
address_list = st.lists(st.tuples(st.one_of(mailbox, mailbox, group, nobody), separator), min_size=1, max_size=5).map(
    lambda items: "".join(item + sep for item, sep in items)
)


# Where the standard parser has a strict mode, it rejects a whole header whose
# comments hold commas; the tolerant one is the parser of record here.
TOLERANT = {"strict": False} if "strict" in inspect.signature(email.utils.getaddresses).parameters else {}


@settings(max_examples=300, deadline=None, derandomize=True, database=None)
@given(address_list)
def test_entries_hold_the_addresses_that_the_standard_parser_finds(PelornMail, header):
    entries = mail_to(PelornMail, header)
    found = [addr for _, addr in email.utils.getaddresses([header], **TOLERANT) if addr]
    # Each entry is one mailbox: parsed alone it gives the address that the
    # standard library finds at its place in the whole header.
    assert [email.utils.parseaddr(entry, **TOLERANT)[1] for entry in entries] == found
    if not found:
        assert entries == []


# Real headers outside the grammar: the pieces above run together with stray
# separators, colons, brackets and backslashes.
stray = st.sampled_from([",", ";", ":", " ", "<", ">", "]", ")", "@", "\\", '"', "<>", "(c)"])
messy_list = st.lists(st.one_of(mailbox, group, nobody, stray, stray), min_size=1, max_size=8).map("".join)


def addresses_in(headers):
    """The addresses that the standard parser finds, blanks inside them aside."""
    return collections.Counter(
        "".join(addr.split()) for _, addr in email.utils.getaddresses(headers, **TOLERANT) if addr.strip()
    )


@settings(max_examples=500, deadline=None, derandomize=True, database=None)
@given(messy_list)
def test_no_entry_is_empty_and_no_address_is_lost(PelornMail, header):
    entries = mail_to(PelornMail, header)
    assert all(entries)
    # Every address that the standard parser finds in the whole header, it
    # finds again in the entries.
    assert not addresses_in([header]) - sum(map(addresses_in, [[entry] for entry in entries]), collections.Counter())
