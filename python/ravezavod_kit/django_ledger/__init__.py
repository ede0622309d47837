"""The Django app that holds DatabaseLedger's table (ravezavod_kit.django).

    INSTALLED_APPS = [..., "ravezavod_kit.django_ledger"]

then `manage.py migrate` makes the table in the database DatabaseLedger
uses (the "default" one unless it is given another alias).
"""
