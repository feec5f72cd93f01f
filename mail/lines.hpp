// The lines of the Python listing that traceback entries report: the
// statement that each step of the module performs stands on that line of
// pelorn/_source/mail.py, whose text (the start of the line, stripped)
// follows each constant. tests/test_listing.py checks them against the file.
#pragma once

namespace mail::line {

// The module's statements.
constexpr int import_json = 1;                 // import json
constexpr int import_email_utils = 2;          // from email.utils import parsedate_to_datetime
constexpr int import_kest_mail = 3;            // from kest_mail import Mail, MailAttachment, MailField
constexpr int class_statement = 6;             // class PelornMail(Mail):

// The class body.
constexpr int parse_attachment_decorator = 9;  // @classmethod
constexpr int parse_attachment_def = 10;       // def parse_attachment(cls, attachment: dict):
constexpr int parse_payload_decorator = 14;    // @classmethod
constexpr int parse_payload_def = 15;          // def parse_payload(cls, payload: dict):

// parse_attachment.
constexpr int from_display = 11;               // parsed = _call_with_mapping(MailAttachment.from_display, attachment)

// parse_payload.
constexpr int header = 16;                     // header = payload["headers"]
constexpr int attachments = 17;                // attachments = payload.pop("attachments", no_attachments := [])
constexpr int record = 18;                     // content = _null_html_as_plain({
constexpr int subject = 19;                    // "subject": header.get("subject", ""),
constexpr int is_html = 20;                    // "is_html": "html" in payload,
constexpr int content = 21;                    // "content": payload.get("html", plain := payload.get("plain")),
constexpr int mail_from = 22;                  // "mail_from": header.get("from", ""),
constexpr int mail_to = 23;                    // "mail_to": [s for x in _address_pieces(header.get("to", "")) if x
constexpr int mail_cc = 24;                    // "mail_cc": [s for x in _address_pieces(header.get("cc", "")) if x
constexpr int mail_bcc = 25;                   // "mail_bcc": [s for x in _address_pieces(header.get("bcc", "")) if x
constexpr int mail_date = 26;                  // "mail_date": _as_utc(parsedate_to_datetime(header["date"])).timestamp(),
constexpr int converted_attachments = 27;      // "attachments": [cls.parse_attachment(attach) for attach in attachments],
constexpr int raw_content = 28;                // "raw_content": json.dumps(payload, ensure_ascii=False),
constexpr int bcc_test = 30;                   // if content["mail_bcc"]:
constexpr int bcc_recipients = 31;             // total_recipients = content["mail_bcc"]
constexpr int to_cc_recipients = 33;           // total_recipients = content["mail_to"] + content["mail_cc"]
constexpr int mail_recipients = 34;            // content["mail_recipients"] = [cls.get_sender_dict(x)["email"] for x in total_recipients]
constexpr int construction = 35;               // parsed_mail = cls(**content)
constexpr int validation = 36;                 // parsed_mail.validate()

}  // namespace mail::line
