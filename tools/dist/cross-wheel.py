#!/usr/bin/env python3
"""Packs a cross-compiled extension module into a wheel.

    tools/dist/cross-wheel.py REFERENCE_WHEEL MODULE PLATFORM OUT_DIR

REFERENCE_WHEEL is a wheel of the same version for the same interpreter,
built by scikit-build-core for another architecture; MODULE is the module
built for PLATFORM (such as linux_aarch64). The new wheel holds everything
the reference holds (metadata, licences, stubs, the pure-Python companion)
with MODULE in place of the reference's module, the tag's platform changed,
and a RECORD written anew. Entries keep the reference's order and
timestamps, so the result is as reproducible as the reference.
"""

from __future__ import annotations

import base64
import hashlib
import re
import sys
import zipfile
from pathlib import Path


def record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def main(argv: list[str]) -> int:
    if len(argv) != 5:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    reference, module, platform, out_dir = Path(argv[1]), Path(argv[2]), argv[3], Path(argv[4])
    m = re.fullmatch(r"(?P<stem>[^-]+-[^-]+-[^-]+-[^-]+)-(?P<plat>[^-]+)\.whl", reference.name)
    if m is None:
        raise SystemExit(f"cross-wheel: {reference.name} is not a wheel's name")
    old_platform = m["plat"]
    target = out_dir / f"{m['stem']}-{platform}.whl"
    module_data = module.read_bytes()

    with zipfile.ZipFile(reference) as src:
        infos = src.infolist()
        olds = [i for i in infos if re.fullmatch(r"ravezavod\.cpython-[^/]+\.so", i.filename)]
        if len(olds) != 1:
            raise SystemExit(f"cross-wheel: {reference.name} holds {len(olds)} extension modules, not 1")
        records = [i for i in infos if i.filename.endswith(".dist-info/RECORD")]
        if len(records) != 1:
            raise SystemExit(f"cross-wheel: {reference.name} has no single RECORD")
        record_name = records[0].filename
        lines: list[str] = []
        with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as dst:
            for info in infos:
                if info.filename == record_name:
                    continue
                if info is olds[0]:
                    name, data = module.name, module_data
                else:
                    name, data = info.filename, src.read(info)
                    if name.endswith(".dist-info/WHEEL"):
                        text = data.decode()
                        tags = re.findall(r"^Tag: .*$", text, re.M)
                        if not tags or any(not t.endswith("-" + old_platform) for t in tags):
                            raise SystemExit(f"cross-wheel: unexpected tags in WHEEL: {tags}")
                        text = re.sub(rf"-{re.escape(old_platform)}$", "-" + platform, text, flags=re.M)
                        data = text.encode()
                new = zipfile.ZipInfo(name, info.date_time)
                new.external_attr = info.external_attr
                new.compress_type = zipfile.ZIP_DEFLATED
                dst.writestr(new, data)
                lines.append(record_line(name, data))
            lines.append(f"{record_name},,")
            record = zipfile.ZipInfo(record_name, records[0].date_time)
            record.external_attr = records[0].external_attr
            record.compress_type = zipfile.ZIP_DEFLATED
            dst.writestr(record, "\n".join(lines) + "\n")
    print(target)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
