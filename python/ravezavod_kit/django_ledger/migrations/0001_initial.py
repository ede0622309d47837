from django.db import migrations, models


class Migration(migrations.Migration):
    initial = True

    dependencies = []  # noqa: RUF012  the attributes Django's Migration declares

    operations = [  # noqa: RUF012
        migrations.CreateModel(
            name="LedgerEntry",
            fields=[
                ("entry", models.BinaryField(max_length=64, primary_key=True, serialize=False)),
                ("expires_at", models.BigIntegerField(db_index=True)),
                ("epoch", models.BinaryField(max_length=16, null=True)),
            ],
            options={"db_table": "ravezavod_django_ledger"},
        ),
    ]
