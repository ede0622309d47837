"""Prometheus metrics of key rings, for prometheus_client (the checkout's extra:
pip install "/path/to/ravezavod[prometheus]").

    from prometheus_client import REGISTRY
    from ravezavod_kit.prometheus import RingCollector

    ring = Keyring.from_directory("/etc/app/keys")
    REGISTRY.register(RingCollector(ring))                  # the ring label is "default"
    REGISTRY.register(RingCollector({"sessions": ring, "links": other_ring}))

Each scrape reads Keyring.status() of every ring (a directory's ring checks
for a change first when its refresh is due) and gives:

- ravezavod_ring_tokens_minted_total and ravezavod_ring_tokens_opened_total,
  counters per ring, key_id, role and fingerprint: the tokens each key
  minted and opened since the ring took it (the counter's _created). The
  key_id is the key's id in its directory; in a ring of Tarnwell objects or
  key files, which has no ids, it is # and the key's place in the ring (#0
  mints). A rotation moves a key to another role, hence to another series,
  with the count it had.
- ravezavod_ring_tokens_refused_total, a counter per ring and reason: the
  tokens the ring refused since it was built (Keyring.status().refused),
  the reason being malformed, unauthenticated (no key of the ring
  authenticates it: minted under a key the ring lacks, or changed),
  expired, wrong_purpose or invalid_payload. Every reason has a series from
  the first scrape, 0 until a token is refused for it, so that a rate can be
  alerted on: a rise of unauthenticated is what a key missing from the ring
  (another variable, another server) looks like.
- ravezavod_ring_loaded_at_seconds: when the ring took its key set (Unix time).
- ravezavod_ring_fault: 1 while the ring stays on an older key set because
  its directory's last reload was refused (the log tells why), else 0.
- ravezavod_ring_keys: the keys the ring holds.

Nothing here holds a key: the fingerprint is the one `ravezavod keys list`
prints. This module imports prometheus_client; the rest of the kit never does.
"""

from __future__ import annotations

from collections.abc import Mapping

from prometheus_client.core import CounterMetricFamily, GaugeMetricFamily
from prometheus_client.metrics_core import Metric

from ._keys.ring import Keyring, RingStatus

__all__ = ["RingCollector"]

_KEY_LABELS = ["ring", "key_id", "role", "fingerprint"]
_RING_LABELS = ["ring"]
_REASONS = ("malformed", "unauthenticated", "expired", "wrong_purpose", "invalid_payload")


class RingCollector:
    """A collector of one ring (labelled "default") or of several, by name."""

    def __init__(self, rings: Keyring | Mapping[str, Keyring]) -> None:
        named = {"default": rings} if isinstance(rings, Keyring) else dict(rings)
        if not named:
            raise ValueError("RingCollector needs at least one ring")
        for name, ring in named.items():
            if not isinstance(name, str) or not name:
                raise TypeError(f"each ring's name must be a non-empty str, not {name!r}")
            if not isinstance(ring, Keyring):
                raise TypeError(f"the ring named {name!r} must be a Keyring, not {type(ring).__qualname__}")
        self._rings = named

    def describe(self) -> list[Metric]:
        """The metric families without samples: registering reads no ring."""
        return self._families({})

    def collect(self) -> list[Metric]:
        return self._families({name: ring.status() for name, ring in self._rings.items()})

    @staticmethod
    def _families(statuses: Mapping[str, RingStatus]) -> list[Metric]:
        minted = CounterMetricFamily(
            "ravezavod_ring_tokens_minted",
            "Tokens minted under each key of a ring since it took the key",
            labels=_KEY_LABELS,
        )
        opened = CounterMetricFamily(
            "ravezavod_ring_tokens_opened", "Tokens each key of a ring opened since it took the key", labels=_KEY_LABELS
        )
        refused = CounterMetricFamily(
            "ravezavod_ring_tokens_refused",
            "Tokens a ring refused since it was built, by reason",
            labels=["ring", "reason"],
        )
        loaded = GaugeMetricFamily(
            "ravezavod_ring_loaded_at_seconds",
            "When the ring took the key set it uses (Unix time)",
            labels=_RING_LABELS,
        )
        fault = GaugeMetricFamily(
            "ravezavod_ring_fault",
            "1 while the ring stays on an older key set because its directory's last reload was refused",
            labels=_RING_LABELS,
        )
        keys = GaugeMetricFamily("ravezavod_ring_keys", "Keys the ring holds", labels=_RING_LABELS)
        for name, status in statuses.items():
            for position, key in enumerate(status.keys):
                labels = [name, f"#{position}" if key.id is None else str(key.id), key.role, key.fingerprint or ""]
                created = key.since.timestamp()
                minted.add_metric(labels, key.minted, created=created)
                opened.add_metric(labels, key.opened, created=created)
            created = status.refused.since.timestamp()
            for reason in _REASONS:
                refused.add_metric([name, reason], getattr(status.refused, reason), created=created)
            loaded.add_metric([name], status.loaded_at.timestamp())
            fault.add_metric([name], 0 if status.fault is None else 1)
            keys.add_metric([name], len(status.keys))
        return [minted, opened, refused, loaded, fault, keys]
