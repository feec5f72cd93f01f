"""Address lists of the To, Cc and Bcc headers: separating commas, display
names, comments and address groups, checked against the table of expected
entries and against the standard library's own address parser."""

import email.utils
import inspect

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from pelorn.mail import PelornMail


def mail_to(header):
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
        ("a@x; b@y", ["a@x; b@y"]),  # a semicolon outside a group is text
        ("<@route:u@d>, (note: x) v@w", ["<@route:u@d>", "(note: x) v@w"]),
        # Separating commas only.
        ('"Doe, John" <john@x>, b@x', ['"Doe, John" <john@x>', "b@x"]),
        ("a@x, , b@x,,", ["a@x", "b@x"]),
        ("Team (weekly, do not reply) <t@x>", ["Team (weekly, do not reply) <t@x>"]),
        ('"unclosed, a@x', ['"unclosed, a@x']),
    ],
)
def test_entries(header, entries):
    assert mail_to(header) == entries


def test_recipients_of_a_group_only_mail():
    # What a mail sent to Bcc recipients alone carries in its To header.
    mail = PelornMail.parse_payload(
        {"headers": {"date": "Mon, 2 Mar 2026 10:00:00", "to": "undisclosed-recipients:;", "cc": "c@x"}}
    )
    assert (mail.mail_to, mail.mail_recipients) == ([], ["c@x"])


# Realistic address lists: mailboxes with and without display names (quoted
# ones holding commas, colons and semicolons), comments, and groups.
local = st.from_regex(r"[a-z][a-z0-9.]{0,6}", fullmatch=True)
domain = st.from_regex(r"[a-z]{1,6}\.(test|example)", fullmatch=True)
address = st.builds(lambda l, d: f"{l}@{d}", local, domain)
word = st.from_regex(r"[A-Za-z][a-z]{0,6}", fullmatch=True)
quoted = st.from_regex(r'"[A-Za-z ,:;.]{1,12}"', fullmatch=True)
comment = st.from_regex(r"\([a-z ,:]{0,10}\)", fullmatch=True)
mailbox = st.one_of(
    address,
    st.builds(lambda n, a: f"{n} <{a}>", st.lists(word, min_size=1, max_size=3).map(" ".join), address),
    st.builds(lambda n, a: f"{n} <{a}>", quoted, address),
    st.builds(lambda a, c: f"{a} {c}", address, comment),
)
group = st.builds(
    lambda name, members: f"{name}: {', '.join(members)};",
    st.one_of(word, quoted),
    st.lists(mailbox, max_size=3),
)
address_list = st.lists(st.one_of(mailbox, mailbox, group), min_size=1, max_size=5).map(", ".join)


# Where the standard parser has a strict mode, it rejects a whole header whose
# comments hold commas; the tolerant one is the parser of record here.
TOLERANT = {"strict": False} if "strict" in inspect.signature(email.utils.getaddresses).parameters else {}


@settings(max_examples=300, deadline=None, derandomize=True, database=None)
@given(address_list)
def test_entries_hold_the_addresses_that_the_standard_parser_finds(header):
    entries = mail_to(header)
    found = [addr for _, addr in email.utils.getaddresses([header], **TOLERANT) if addr]
    # Each entry is one mailbox: parsed alone it gives the address that the
    # standard library finds at its place in the whole header.
    assert [email.utils.parseaddr(entry, **TOLERANT)[1] for entry in entries] == found
    if not found:
        assert entries == []
