"""Scan configurations as the scan-configuration builder makes them."""


def scan_config(root, **overrides):
    cfg = {
        "repo_root": str(root),
        "builtin_patterns": [],
        "extra_patterns": [],
        "ignore_mode": "gitignore+kestrune",
        "use_gitignore": True,
        "use_kestruneignore": True,
        "replace_builtin_patterns": False,
    }
    cfg.update(overrides)
    return cfg
