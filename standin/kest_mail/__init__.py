"""A stand-in for the base mail library ``kest_mail``.

The real library belongs to its maker and is installed in production; this
package is a small, honest placeholder with the same interface, so that the
``pelorn.mail`` extension builds, runs and is tested without it. It is never
installed into the wheel, and it sits at the end of ``sys.path`` so that the
real library wins wherever both exist.

What the extension relies on:

* ``Mail``: a class (made by the metaclass ``MailMeta``) constructed with
  eleven keyword arguments, with ``get_sender_dict(address)`` and
  ``validate()``;
* ``MailAttachment.from_display(**fields)``: an attachment from one entry of
  the hosted service's attachment list;
* ``MailField``: the typed field that both classes declare.
"""

import base64
import binascii
import email.utils

__all__ = ["Mail", "MailAttachment", "MailField", "MailMeta"]


class MailField:
    """A typed field of a mail object, kept per instance.

    ``kind`` is the type the value must have; for a list, ``items`` is the
    type of each element. ``optional`` admits None.
    """

    def __init__(self, kind, *, items=None, optional=False):
        self.kind = kind
        self.items = items
        self.optional = optional
        self.name = None

    def __set_name__(self, owner, name):
        self.name = name

    def __get__(self, instance, owner=None):
        if instance is None:
            return self
        try:
            return instance.__dict__[self.name]
        except KeyError:
            raise AttributeError(self.name) from None

    def __set__(self, instance, value):
        instance.__dict__[self.name] = value

    def problem(self, value):
        """What is wrong with ``value`` for this field, or None."""
        if value is None and self.optional:
            return None
        # bool is an int, and an int is no float: compare the exact kind.
        if type(value) is not self.kind and not (
            self.kind not in (bool, float, int) and isinstance(value, self.kind)
        ):
            return f"expected {self.kind.__name__}, got {type(value).__name__}"
        if self.items is not None:
            for index, item in enumerate(value):
                if not isinstance(item, self.items):
                    return (
                        f"item {index}: expected {self.items.__name__}, "
                        f"got {type(item).__name__}"
                    )
        return None

    def __repr__(self):
        return f"<MailField {self.name}: {self.kind.__name__}>"


class MailMeta(type):
    """Collects the ``MailField`` declarations of a class and its bases."""

    def __new__(mcls, name, bases, namespace, **kwargs):
        cls = super().__new__(mcls, name, bases, namespace, **kwargs)
        fields = {}
        for klass in reversed(cls.__mro__):
            for key, value in vars(klass).items():
                if isinstance(value, MailField):
                    fields[key] = value
        cls.__fields__ = tuple(fields.values())
        return cls


class MailAttachment(metaclass=MailMeta):
    """One attachment of a mail: its name, type and either data or a URL."""

    filename = MailField(str)
    content_type = MailField(str)
    size = MailField(int, optional=True)
    disposition = MailField(str)
    content_id = MailField(str, optional=True)
    data = MailField(bytes, optional=True)
    url = MailField(str, optional=True)

    def __init__(self, *, filename, content_type, size, disposition, content_id, data, url):
        self.filename = filename
        self.content_type = content_type
        self.size = size
        self.disposition = disposition
        self.content_id = content_id
        self.data = data
        self.url = url

    @classmethod
    def from_display(
        cls,
        *,
        filename,
        content_type="application/octet-stream",
        size=None,
        disposition="attachment",
        content_id=None,
        content=None,
        url=None,
    ):
        """An attachment from one entry of the hosted service's list.

        ``content`` is the data in base64; an entry without the data carries
        the ``url`` where the service keeps it instead.
        """
        if (content is None) == (url is None):
            raise ValueError("an attachment needs exactly one of content and url")
        data = None
        if content is not None:
            try:
                data = base64.b64decode(content, validate=True)
            except (binascii.Error, TypeError, ValueError) as error:
                raise ValueError(f"content of {filename!r} is not base64: {error}") from None
            if size is not None and size != len(data):
                raise ValueError(f"size of {filename!r} is {size}, its content has {len(data)} bytes")
        attachment = cls(
            filename=filename,
            content_type=content_type,
            size=size,
            disposition=disposition,
            content_id=content_id,
            data=data,
            url=url,
        )
        problems = [
            f"{field.name}: {problem}"
            for field in cls.__fields__
            if (problem := field.problem(getattr(attachment, field.name))) is not None
        ]
        if problems:
            raise ValueError("invalid attachment: " + "; ".join(problems))
        return attachment

    def __repr__(self):
        return f"<MailAttachment {self.filename!r} {self.content_type}>"


class Mail(metaclass=MailMeta):
    """A received mail."""

    subject = MailField(str)
    is_html = MailField(bool)
    content = MailField(str, optional=True)
    mail_from = MailField(str)
    mail_to = MailField(list, items=str)
    mail_cc = MailField(list, items=str)
    mail_bcc = MailField(list, items=str)
    mail_date = MailField(float)
    attachments = MailField(list, items=MailAttachment)
    raw_content = MailField(str)
    mail_recipients = MailField(list, items=str)

    def __init__(
        self,
        *,
        subject,
        is_html,
        content,
        mail_from,
        mail_to,
        mail_cc,
        mail_bcc,
        mail_date,
        attachments,
        raw_content,
        mail_recipients,
    ):
        self.subject = subject
        self.is_html = is_html
        self.content = content
        self.mail_from = mail_from
        self.mail_to = mail_to
        self.mail_cc = mail_cc
        self.mail_bcc = mail_bcc
        self.mail_date = mail_date
        self.attachments = attachments
        self.raw_content = raw_content
        self.mail_recipients = mail_recipients

    @classmethod
    def get_sender_dict(cls, address):
        """The display name and the address of one address text."""
        name, mail_address = email.utils.parseaddr(address)
        return {"name": name, "email": mail_address}

    def validate(self):
        """Raises ValueError naming the first field whose value has the wrong type."""
        for field in type(self).__fields__:
            problem = field.problem(getattr(self, field.name))
            if problem is not None:
                raise ValueError(f"{field.name}: {problem}")

    def fields(self):
        """The mail's fields, in declaration order."""
        return {field.name: getattr(self, field.name) for field in type(self).__fields__}

    def __repr__(self):
        return f"<{type(self).__name__} {self.subject!r} from {self.mail_from!r}>"
