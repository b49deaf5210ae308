"""``python -m quelm.cli``: the same commands as the console script ``quelm``."""

import sys

from quelm.cli import main

if __name__ == "__main__":
    sys.exit(main())
