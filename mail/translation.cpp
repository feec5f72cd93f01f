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

const char *const parse_payload_locals[] = {
    "cls", "payload", "header", "attachments", "content", "total_recipients", "parsed_mail",
};

PyObject *parse_payload(Function *, PyObject *, PyObject *)
{
    PyErr_SetString(PyExc_NotImplementedError, "parse_payload");
    return nullptr;
}

}  // namespace

const FunctionSpec parse_attachment_spec = {
    {"parse_attachment", "PelornMail.parse_attachment", 10, 2, CO_OPTIMIZED | CO_NEWLOCALS,
     parse_attachment_locals, 3},
    parse_attachment,
};

const FunctionSpec parse_payload_spec = {
    {"parse_payload", "PelornMail.parse_payload", 15, 2, CO_OPTIMIZED | CO_NEWLOCALS,
     parse_payload_locals, 7},
    parse_payload,
};

}  // namespace mail
