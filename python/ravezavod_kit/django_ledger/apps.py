from django.apps import AppConfig


class LedgerConfig(AppConfig):
    name = "ravezavod_kit.django_ledger"
    label = "ravezavod_ledger"
    verbose_name = "ravezavod single-use ledger"
    default_auto_field = "django.db.models.BigAutoField"
