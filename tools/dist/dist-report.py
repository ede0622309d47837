#!/usr/bin/env python3
"""Prints a markdown table of the wheels in a folder.

    tools/dist/dist-report.py DIST_DIR

For each wheel: its platform tag, its size, the size of its extension module
and of everything it installs, the libraries the module needs (DT_NEEDED),
and the glibc and libstdc++ symbol versions that set its floor, with the
symbols that ask for them. Needs pyelftools (auditwheel depends on it).
"""

from __future__ import annotations

import io
import re
import sys
import zipfile
from pathlib import Path

from elftools.elf.dynamic import DynamicSection
from elftools.elf.elffile import ELFFile
from elftools.elf.gnuversions import GNUVerSymSection


def version_key(version: str) -> tuple[int, ...]:
    return tuple(int(part) for part in re.findall(r"\d+", version))


def floors(elf: ELFFile) -> dict[str, tuple[str, list[str]]]:
    """The highest version asked of each versioned library, and its symbols."""
    versym = next((s for s in elf.iter_sections() if isinstance(s, GNUVerSymSection)), None)
    verneed = elf.get_section_by_name(".gnu.version_r")
    dynsym = elf.get_section_by_name(".dynsym")
    if versym is None or verneed is None or dynsym is None:
        return {}
    names: dict[int, str] = {}
    for _, auxiliaries in verneed.iter_versions():
        for aux in auxiliaries:
            names[aux["vna_other"]] = aux.name
    by_version: dict[str, list[str]] = {}
    for index, symbol in enumerate(dynsym.iter_symbols()):
        if symbol["st_shndx"] != "SHN_UNDEF" or not symbol.name:
            continue
        version = names.get(versym.get_symbol(index)["ndx"])
        if version is not None:
            by_version.setdefault(version, []).append(symbol.name)
    result: dict[str, tuple[str, list[str]]] = {}
    for family in ("GLIBC", "GLIBCXX", "CXXABI"):
        versions = [v for v in by_version if v.startswith(family + "_")]
        if versions:
            top = max(versions, key=version_key)
            result[family] = (top, sorted(by_version[top]))
    return result


def needed(elf: ELFFile) -> list[str]:
    for section in elf.iter_sections():
        if isinstance(section, DynamicSection):
            return [t.needed for t in section.iter_tags() if t.entry.d_tag == "DT_NEEDED"]
    return []


def main(argv: list[str]) -> int:
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    wheels = sorted(Path(argv[1]).glob("*.whl"))
    print("| wheel tag | wheel | module | installed | needs | glibc floor | libstdc++ |")
    print("|---|---:|---:|---:|---|---|---|")
    for wheel in wheels:
        tag = wheel.name.removesuffix(".whl").split("-", 2)[2]
        with zipfile.ZipFile(wheel) as z:
            installed = sum(i.file_size for i in z.infolist())
            modules = [i for i in z.infolist() if i.filename.endswith(".so")]
            if len(modules) != 1:
                print(f"| {tag} | {len(modules)} modules, expected 1 | | | | | |")
                continue
            data = z.read(modules[0])
        elf = ELFFile(io.BytesIO(data))
        top = floors(elf)
        glibc = top.get("GLIBC", ("none", []))
        cxx = top.get("GLIBCXX", ("none", []))
        print(
            f"| {tag} | {wheel.stat().st_size / 1e6:.2f} MB | {len(data) / 1e6:.2f} MB"
            f" | {installed / 1e6:.2f} MB | {', '.join(needed(elf))}"
            f" | {glibc[0]} ({', '.join(glibc[1])}) | {cxx[0]} |"
        )
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
