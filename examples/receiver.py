"""A receiver that stores each mail it is given, with pelorn.receiver.

    PELORN_RECEIVER_USER=... PELORN_RECEIVER_PASSWORD=... PELORN_SPOOL=/var/spool/pelorn \
    PELORN_MAILBOX=/var/lib/mailbox \
        python -m pelorn.receiver --handle examples.receiver:store

pelorn.receiver does the rest: the credentials, the limits, the spool of
what fails, the answers and the logs (docs/receiver.md). A mail may come
more than once (a sender that never got the 200 sends it again), so the
store is made by the key: a second delivery of the same payload writes the
same file again, and nothing is stored twice.
"""

import json
import os
import tempfile


def store(mail, key):
    """Writes the mail's summary to PELORN_MAILBOX/KEY.json, whole or not at
    all; whatever it raises makes the receiver keep the payload and answer
    500, so that it comes again."""
    mailbox = os.environ["PELORN_MAILBOX"]
    os.makedirs(mailbox, exist_ok=True)
    summary = {"subject": mail.subject, "from": mail.mail_from, "to": mail.mail_recipients,
               "date": mail.mail_date, "attachments": [a.filename for a in mail.attachments]}
    fd, temporary = tempfile.mkstemp(prefix=f".{key}.", dir=mailbox)
    with open(fd, "w", encoding="utf-8") as file:
        json.dump(summary, file)
        file.flush()
        os.fsync(file.fileno())
    os.replace(temporary, os.path.join(mailbox, f"{key}.json"))
