#!/usr/bin/env python3
"""README.md's "Writing an application", done as a new user does it, from a fresh clone:

  1. git clone the repository into a temporary folder;
  2. put the build's outputs where `make build` puts them in that clone (build/ is this build);
  3. save the section's C program as app.c at the top of the clone and run the section's compile
     command there, exactly as written;
  4. put beside app.exe every DLL the section names, from build/bin/, and nothing else;
  5. run app.exe under Wine: by itself (it must start: every DLL it needs is there), then as the
     application of a pool of the module, serving one request (serve_app.exe).

The program, the command and the DLLs are all read from the clone's README.md, so the README and
this test cannot drift apart.

usage: readme_compile_test.py SOURCE_DIR BINARY_DIR WINE_RUN
Exit status 77 means git is not installed (the test is skipped).
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = 77
SECTION = "## Writing an application"


def fail(message):
    print("FAIL " + message, flush=True)
    sys.exit(1)


def windows_path(path):
    """Wine's drive Z: is the Unix root."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def section_of(readme):
    start = readme.find(SECTION)
    if start < 0:
        fail(f"README.md has no section {SECTION!r}")
    end = readme.find("\n## ", start + len(SECTION))
    return readme[start:] if end < 0 else readme[start:end]


def parts_of(section):
    """The C program, the compile command, and the DLLs named after the command."""
    program = re.search(r"^```c\n(.*?)^```", section, re.S | re.M)
    commands = re.findall(r"^    (i686-w64-mingw32-\S+ .*)$", section, re.M)
    if not program or len(commands) != 1:
        fail(f"the section should hold one C program and one compile command; found {len(commands)} commands")
    after = section[section.index(commands[0]) + len(commands[0]):]
    dlls = sorted(set(re.findall(r"`([\w.-]+\.dll)`", after, re.I)))
    if not dlls:
        fail("the section names no DLL to put beside the program")
    return program.group(1), commands[0], dlls


def run(what, args, cwd, timeout):
    print("run  " + " ".join(args), flush=True)
    result = subprocess.run(args, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            errors="replace", timeout=timeout)
    output = (result.stdout + result.stderr).strip()
    if output:
        print(output)
    if result.returncode != 0:
        fail(f"{what} ended with status {result.returncode}")


def main():
    source_dir, binary_dir, wine_run = (os.path.abspath(a) for a in sys.argv[1:4])
    if not shutil.which("git"):
        print("git is not installed")
        return SKIP
    work = tempfile.mkdtemp(prefix="readme-compile-")
    try:
        clone = os.path.join(work, "clone")
        run("git clone", ["git", "clone", "--quiet", source_dir, clone], work, 120)
        os.symlink(binary_dir, os.path.join(clone, "build"))
        with open(os.path.join(clone, "README.md"), encoding="utf-8") as f:
            program, command, dlls = parts_of(section_of(f.read()))
        with open(os.path.join(source_dir, "README.md"), encoding="utf-8") as f:
            if parts_of(section_of(f.read())) != (program, command, dlls):
                print("note: the section differs in the working tree; the committed one is tested", flush=True)
        with open(os.path.join(clone, "app.c"), "w", encoding="utf-8") as f:
            f.write(program)

        run("the README's compile command", ["bash", "-c", command], clone, 300)
        app = os.path.join(clone, "app.exe")
        if not os.path.isfile(app):
            fail("the compile command made no app.exe at the top of the clone")
        for dll in dlls:
            built = os.path.join(clone, "build", "bin", dll)
            if not os.path.isfile(built):
                fail(f"the README names {dll}, which the build does not make in build/bin/")
            shutil.copy(built, clone)
        print("ok   compiled; beside app.exe: " + ", ".join(dlls), flush=True)

        # Outside a pool it has no endpoint to accept on: it must load, find no request and end.
        run("app.exe started by itself", [wine_run, app], clone, 120)
        print("ok   app.exe starts with only those DLLs beside it", flush=True)
        run("a request served by app.exe",
            [wine_run, os.path.join(binary_dir, "bin", "serve_app.exe"), windows_path(app)], work, 240)
        print("ok   app.exe answered a request through the module", flush=True)
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
