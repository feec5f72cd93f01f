"""A small webhook receiver for inbound mail, built with Flask.

    flask --app examples/receiver.py run

POST /inbound with the payload as JSON: 200 and a short summary of the mail;
400 with the explanation when the payload itself is bad; 500 when a callee
failed (the base library, or an override of the mail class).
"""

import json

from flask import Flask, request

import pelorn
from pelorn.mail import PelornMail


def create_app(mail_class=PelornMail):
    app = Flask(__name__)

    @app.post("/inbound")
    def inbound():
        try:
            payload = json.loads(request.get_data())
        except ValueError as error:
            return {"error": f"the body is not JSON: {error}"}, 400
        try:
            mail = mail_class.parse_payload(payload)
        except Exception as error:
            failure = pelorn.explain(error)
            if failure is None:
                raise  # not the translation's: Flask answers 500
            # A callee that rejects what the payload holds is counted as our
            # fault here. A real receiver might count some callees as a bad
            # payload too, so that the sender is told instead of retrying:
            # from_display rejecting an attachment entry (bad base64, neither
            # content nor url), validate rejecting a field (a subject that is
            # not text), get_sender_dict failing on an address.
            if failure.origin == "payload":
                return {"error": str(failure), "line": failure.line, "field": failure.field}, 400
            app.logger.error("inbound mail failed: %s", failure)
            return {"error": "the mail could not be processed"}, 500
        return {
            "subject": mail.subject,
            "from": mail.mail_from,
            "recipients": len(mail.mail_recipients),
            "attachments": len(mail.attachments),
        }, 200

    return app


app = create_app()
