"""``python -m quelm``: the same commands as the console script ``quelm`` (quelm.cli)."""

import sys

from quelm.cli import main

if __name__ == "__main__":
    sys.exit(main(prog="python -m quelm"))
