"""Reads a LeakSanitizer report and exits non-zero if any leaked block was
allocated with one of brellix's modules on its stack.

CPython and NumPy keep some memory until the process ends, which a leak
checker run under an uninstrumented interpreter reports too; only blocks our
own code allocated are this project's leaks.
"""

import re
import sys

OURS = re.compile(r"_pairgrid|_atomblock|brellix")


def main(path):
    text = open(path, errors="replace").read()
    blocks = re.split(r"\n(?=(?:Direct|Indirect) leak of )", text)
    ours = [b for b in blocks if b.lstrip().startswith(("Direct", "Indirect")) and OURS.search(b)]
    for block in ours:
        print(block.strip(), "\n")
    print(f"leak check: {len(ours)} leaked block(s) allocated by brellix")
    return 1 if ours else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
