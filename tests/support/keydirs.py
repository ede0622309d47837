"""Key directories as tests build them: a Kubernetes Secret volume
published the way the kubelet does it, and a directory's key texts."""

import os
import shutil


def k8s_publish(root, version, files):
    """What the kubelet does to update a Secret volume: a new timestamped
    directory, ..data swapped to it in one rename, links for new names,
    the old directory removed."""
    stamp = f"..2026_12_13_10_00_{version:02d}.{version}"
    os.mkdir(os.path.join(root, stamp))
    for name, text in files.items():
        with open(os.path.join(root, stamp, name), "w") as f:
            f.write(text)
        os.chmod(os.path.join(root, stamp, name), 0o644)
    old = os.readlink(os.path.join(root, "..data")) if os.path.islink(os.path.join(root, "..data")) else None
    os.symlink(stamp, os.path.join(root, "..data_tmp"))
    os.rename(os.path.join(root, "..data_tmp"), os.path.join(root, "..data"))
    for name in files:
        if not os.path.islink(os.path.join(root, name)):
            os.symlink(os.path.join("..data", name), os.path.join(root, name))
    for name in os.listdir(root):
        if not name.startswith(".") and name not in files:
            os.unlink(os.path.join(root, name))
    if old:
        shutil.rmtree(os.path.join(root, old))


def directory_texts(path):
    return {name: open(os.path.join(path, name)).read() for name in os.listdir(path) if name.startswith("key-")}
