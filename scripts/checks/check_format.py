"""The C++ sources are formatted as `.clang-format` says: clang-format changes nothing in any file
git knows under vintrel/, src/ and fuzz/. Prints the files it would rewrite, and how to fix them."""

import os
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FOLDERS = ("vintrel", "src", "fuzz")
SUFFIXES = (".cpp", ".h")


def sources():
    listed = subprocess.run(["git", "ls-files", "-z", "--", *FOLDERS], cwd=ROOT, capture_output=True,
                            check=True).stdout.decode().split("\0")
    return [p for p in listed if p.endswith(SUFFIXES) and os.path.isfile(os.path.join(ROOT, p))]


def main():
    tool = os.environ.get("CLANG_FORMAT") or shutil.which("clang-format")
    if not tool:
        print("clang-format is not installed (scripts/setup.sh installs it)")
        return 1
    files = sources()
    unformatted = []
    # Batches keep the command line short; --dry-run -Werror fails a file it would change.
    for i in range(0, len(files), 64):
        batch = files[i:i + 64]
        done = subprocess.run([tool, "--dry-run", "-Werror", "--style=file", *batch], cwd=ROOT,
                              capture_output=True, text=True)
        if done.returncode != 0:
            for path in batch:
                one = subprocess.run([tool, "--dry-run", "-Werror", "--style=file", path], cwd=ROOT,
                                     capture_output=True, text=True)
                if one.returncode != 0:
                    unformatted.append(path)
    if unformatted:
        print("not formatted as .clang-format says:")
        for path in unformatted:
            print("  " + path)
        print("fix with: clang-format -i " + " ".join(unformatted))
        return 1
    print(f"{len(files)} files formatted")
    return 0


if __name__ == "__main__":
    sys.exit(main())
