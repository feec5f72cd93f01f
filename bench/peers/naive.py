"""PelornMail as users wrote it before the module: the plain statements, with
none of the module's corrections (a display name with a comma is cut in two,
a blank piece such as "a@x, , b@x" stays as "", a null HTML body counts as
an HTML mail, a date without a zone is read in the host's zone, and the
attachments are lost from the payload when a call fails).

The benchmark runs it as it stands and compiled by Cython 3; it is compared
with the module only on payloads where none of those corrections applies.
"""

import json
from email.utils import parsedate_to_datetime
from kest_mail import Mail, MailAttachment, MailField


class PelornMail(Mail):
    @classmethod
    def parse_attachment(cls, attachment: dict):
        parsed = MailAttachment.from_display(**attachment)
        return parsed

    @classmethod
    def parse_payload(cls, payload: dict):
        header = payload["headers"]
        attachments = payload.pop("attachments", [])
        content = {
            "subject": header.get("subject", ""),
            "is_html": "html" in payload,
            "content": payload.get("html", payload.get("plain")),
            "mail_from": header.get("from", ""),
            "mail_to": [x.strip() for x in header.get("to", "").split(",") if x],
            "mail_cc": [x.strip() for x in header.get("cc", "").split(",") if x],
            "mail_bcc": [x.strip() for x in header.get("bcc", "").split(",") if x],
            "mail_date": parsedate_to_datetime(header["date"]).timestamp(),
            "attachments": [cls.parse_attachment(attach) for attach in attachments],
            "raw_content": json.dumps(payload, ensure_ascii=False),
        }
        if content["mail_bcc"]:
            total_recipients = content["mail_bcc"]
        else:
            total_recipients = content["mail_to"] + content["mail_cc"]
        content["mail_recipients"] = [cls.get_sender_dict(x)["email"] for x in total_recipients]
        parsed_mail = cls(**content)
        parsed_mail.validate()
        return parsed_mail
