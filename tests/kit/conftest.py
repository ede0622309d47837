"""Django's settings for the companion's session tests."""


def pytest_configure(config):
    # Django reads its settings once a process, before its test client and
    # views are imported: the session tests (test_kit_django,
    # test_kit_keydir_sessions, test_kit_session_logout and the modules
    # that use its apps) share these, and
    # each changes what it needs with override_settings. Where Django is
    # missing, those modules' importorskip says so.
    try:
        import django
        from django.conf import settings
    except ImportError:
        return
    if not settings.configured:
        settings.configure(
            DEBUG=False,
            SECRET_KEY="not used by the session engine under test",
            ALLOWED_HOSTS=["testserver"],
            # Databases are added by the ledger fixtures (support/ledger_fixtures.py),
            # which migrate the ledger's app into each.
            DATABASES={},
            INSTALLED_APPS=["ravezavod_kit.django_ledger"],
            USE_TZ=True,
        )
        django.setup()
