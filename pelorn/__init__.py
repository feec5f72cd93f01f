"""Inbound mail of the hosted mail service, as kest_mail mail objects.

The work is done by the extension module ``pelorn.mail``.
"""
