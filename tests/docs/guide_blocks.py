#!/usr/bin/env python3
"""Runs every fenced code block of docs/guide.md as the guide says it runs.

  python  run as a program by this interpreter, with PYTHONPATH naming the
          build's `zor` package
  c       compiled by the system C compiler against include/, linked to
          libzor.so, and run
  json    parsed, then handed to zor_mesh_new (through ctypes, from the
          same libzor.so), which must build a node from it

A block with any other tag, or none, fails: every block is run. Each block
must exit 0. The constructor table (C JSON key -> Python argument) is
checked against both entry layers: zor_mesh_new must read every C key (a
value of the wrong type under it fails the record, while an unknown key is
skipped), and ZorMesh must take every Python argument.

Usage: guide_blocks.py GUIDE INCLUDE_DIR LIBZOR PYTHONPATH
       guide_blocks.py --self-test LIBZOR PYTHONPATH   (the checker's own faults)
"""

import ctypes
import json
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

BLOCK_TIMEOUT_S = 120
PSK = "00" * 32
FENCE = re.compile(r"^```(.*)$")


def blocks(markdown):
    """(line number, tag, text) of every fenced block; an unclosed fence is
    an error."""
    out = []
    lines = markdown.splitlines()
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            i += 1
            continue
        start, tag = i + 1, m.group(1).strip()
        body = []
        i += 1
        while i < len(lines) and lines[i].rstrip() != "```":
            body.append(lines[i])
            i += 1
        if i == len(lines):
            raise ValueError(f"line {start}: the block is never closed")
        out.append((start, tag, "\n".join(body) + "\n"))
        i += 1
    return out


class Runner:
    def __init__(self, include, libzor, pythonpath):
        self.include = Path(include).resolve()
        self.libzor = Path(libzor).resolve()
        self.pythonpath = os.path.abspath(pythonpath)
        self.lib = ctypes.CDLL(str(self.libzor))
        self.lib.zor_mesh_new.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p)]
        self.lib.zor_mesh_new.restype = ctypes.c_int32
        self.lib.zor_mesh_shutdown.argtypes = [ctypes.c_void_p]
        self.lib.zor_mesh_free.argtypes = [ctypes.c_void_p]

    def mesh_new(self, text):
        """zor_mesh_new's result for `text`; a built node is shut down."""
        handle = ctypes.c_void_p()
        rc = self.lib.zor_mesh_new(text.encode(), ctypes.byref(handle))
        if rc == 0:
            self.lib.zor_mesh_shutdown(handle)
            self.lib.zor_mesh_free(handle)
        return rc

    def run_python(self, text, tmp):
        path = Path(tmp) / "block.py"
        path.write_text(text)
        env = dict(os.environ, PYTHONPATH=self.pythonpath, PYTHONDONTWRITEBYTECODE="1")
        return subprocess.run([sys.executable, str(path)], env=env, capture_output=True, text=True,
                              timeout=BLOCK_TIMEOUT_S, cwd=tmp)

    def run_c(self, text, tmp):
        src, exe = Path(tmp) / "block.c", Path(tmp) / "block"
        src.write_text(text)
        libdir = self.libzor.parent
        cc = os.environ.get("CC", "cc")
        built = subprocess.run([cc, "-std=c11", "-Wall", "-Wextra", "-Werror", "-pedantic", "-I", str(self.include),
                                "-o", str(exe), str(src), "-L", str(libdir), "-lzor", f"-Wl,-rpath,{libdir}"],
                               capture_output=True, text=True, timeout=BLOCK_TIMEOUT_S)
        if built.returncode != 0:
            return built
        return subprocess.run([str(exe)], capture_output=True, text=True, timeout=BLOCK_TIMEOUT_S, cwd=tmp)

    def run_json(self, text, _tmp):
        try:
            record = json.loads(text)
        except ValueError as e:
            return subprocess.CompletedProcess([], 1, "", f"not JSON: {e}")
        rc = self.mesh_new(json.dumps(record))
        return subprocess.CompletedProcess([], 0 if rc == 0 else 1, "", f"zor_mesh_new returned {rc}")

    def run_block(self, tag, text):
        run = {"python": self.run_python, "c": self.run_c, "json": self.run_json}.get(tag)
        if run is None:
            return subprocess.CompletedProcess([], 1, "", f"unknown block language {tag!r}: every block must run")
        with tempfile.TemporaryDirectory() as tmp:
            return run(text, tmp)

    def check_table(self, markdown):
        """Faults of the constructor table: C keys zor_mesh_new does not read,
        Python arguments ZorMesh does not take."""
        rows = re.findall(r"^\| (`[a-z_]+`|—) \| (`[a-z_]+`|—) \|", markdown, re.M)
        if len(rows) < 10:
            return [f"the constructor table has {len(rows)} rows"]
        faults = []
        base = {"bind_addr": "127.0.0.1:0", "psk_hex": PSK}
        if self.mesh_new(json.dumps(dict(base, no_such_key=[[[]]]))) != 0:
            faults.append("an unknown key is not skipped: the key check below proves nothing")
        probe = subprocess.run([sys.executable, "-c", "from zor import _zor; print(_zor.ZorMesh.__text_signature__)"],
                               env=dict(os.environ, PYTHONPATH=self.pythonpath), capture_output=True, text=True)
        signature = probe.stdout
        for c_key, py_arg in rows:
            c_key, py_arg = c_key.strip("`"), py_arg.strip("`")
            if c_key != "—" and c_key not in base:
                rc = self.mesh_new(json.dumps(dict(base, **{c_key: [[[]]]})))
                if rc != -3:
                    faults.append(f"zor_mesh_new does not read {c_key!r} (a wrong value gave {rc})")
            if py_arg != "—" and not re.search(rf"\b{py_arg}\b", signature):
                faults.append(f"ZorMesh takes no argument {py_arg!r} ({signature.strip()})")
        return faults


def check(markdown, runner):
    """Every fault of the guide, as text."""
    faults = []
    for line, tag, text in blocks(markdown):
        done = runner.run_block(tag, text)
        if done.returncode != 0:
            faults.append(f"block at line {line} ({tag or 'no tag'}) failed:\n{done.stdout}{done.stderr}")
        else:
            print(f"ok: block at line {line} ({tag})", flush=True)
    faults += runner.check_table(markdown)
    return faults


# The checker's own faults: a guide that breaks each rule must fail.
SELF_TEST_TABLE = """| C JSON key | Python argument | Value |
|---|---|---|
""" + "".join(f"| `{k}` | `{k}` | x |\n" for k in ["num_shards", "session_timeout_ms", "reflex_override",
                                                   "subnet", "subnet_attachment", "auto_direct_upgrade",
                                                   "require_signed_capabilities", "capability_gc_interval_ms",
                                                   "subnet_control_channel", "subnet_exports"])
SELF_TEST_CASES = [
    # (guide, whether it must pass)
    (SELF_TEST_TABLE, True),
    (SELF_TEST_TABLE + "```python\nimport zor\n```\n", True),
    (SELF_TEST_TABLE + "```rust\nfn main() {}\n```\n", False),
    (SELF_TEST_TABLE + "```\nscripts/demo\n```\n", False),
    (SELF_TEST_TABLE + "```python\nraise SystemExit(1)\n```\n", False),
    (SELF_TEST_TABLE + "```c\nint main(void) { return 1; }\n```\n", False),
    (SELF_TEST_TABLE + "```c\nint main(void) { return undeclared; }\n```\n", False),
    (SELF_TEST_TABLE + '```json\n{"bind_addr": "127.0.0.1:0", "psk_hex": "00"}\n```\n', False),
    (SELF_TEST_TABLE + '```json\n{"bind_addr": "127.0.0.1:0",\n```\n', False),
    (SELF_TEST_TABLE + "```python\nimport zor\n", False),
    (SELF_TEST_TABLE.replace("| `subnet` | `subnet` |", "| `subnets` | `subnet` |"), False),
    (SELF_TEST_TABLE.replace("| `subnet` | `subnet` |", "| `subnet` | `subnets` |"), False),
]


def self_test(runner):
    faults = []
    for guide, passes in SELF_TEST_CASES:
        try:
            found = check(guide, runner)
        except ValueError as e:
            found = [str(e)]
        if bool(found) == passes:
            faults.append(f"the checker {'failed' if passes else 'passed'} this guide:\n{guide}\n{found}")
    return faults


def main(argv):
    if argv[:1] == ["--self-test"]:
        runner = Runner(Path(__file__).resolve().parents[2] / "include", argv[1], argv[2])
        faults = self_test(runner)
    else:
        guide, include, libzor, pythonpath = argv
        runner = Runner(include, libzor, pythonpath)
        faults = check(Path(guide).read_text(), runner)
    for f in faults:
        print("FAIL:", f, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
