"""A small webhook receiver for inbound mail, built with Flask.

    flask --app examples/receiver.py run

POST /inbound with the payload as JSON: 200 and a short summary of the mail;
400 with the explanation when the payload can never translate (it is not
JSON, or pelorn.explain finds its data invalid: the payload's own failure,
or a callee that rejected a value of it), so that the hosted service does
not send it again; 500 for anything a retry could cure (a callee that failed
otherwise, such as a directory that is down), so that it does. A rejected
payload is logged in one line at WARNING; a 500 once, with its traceback.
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
        except (ValueError, RecursionError) as error:  # RecursionError: nested too deep
            app.logger.warning("inbound mail rejected: the body is not JSON: %s", error)
            return {"error": f"the body is not JSON: {error}"}, 400
        try:
            mail = mail_class.parse_payload(payload)
        except Exception as error:
            failure = pelorn.explain(error)
            if failure is None:
                raise  # not the translation's: Flask logs it with its traceback and answers 500
            if failure.invalid:
                app.logger.warning("inbound mail rejected: %s", failure)
                return {"error": str(failure), "line": failure.line, "field": failure.field}, 400
            app.logger.error("inbound mail failed: %s", failure, exc_info=error)
            return {"error": "the mail could not be processed"}, 500
        return {
            "subject": mail.subject,
            "from": mail.mail_from,
            "recipients": len(mail.mail_recipients),
            "attachments": len(mail.attachments),
        }, 200

    return app


app = create_app()
