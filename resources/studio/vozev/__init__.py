"""Stand-in of the studio backend and of the managed command-line tool."""

import sys

from vozev.cli import main as _main


def app():
    return _main(sys.argv[1:])
