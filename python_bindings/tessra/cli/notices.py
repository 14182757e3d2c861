"""What the command shows besides its report: the library's notices (the MCEdit
reader's converted and unknown legacy blocks, logged to "tessra"), only with
-v and prefixed with the file they concern, and what they say of each file
(how many positions became air); and how it stops on a signal."""

import contextlib
import logging
import re
import signal
import sys

_logger = logging.getLogger("tessra")
_current = None  # the file being read, for the prefix


class Terminated(BaseException):
    """SIGTERM arrived. Like KeyboardInterrupt it is no Exception, so only the
    clean-up code on its way (removing temporary files) sees it."""


# Set once SIGTERM arrived: the exception may land where the module turns it
# into text (inside a file-like object's read or write), and the run must
# still end as terminated.
terminated = False


def _terminate(signum, frame):
    global terminated
    terminated = True
    raise Terminated()


def handle_termination():
    """Turns SIGTERM into Terminated, so that it unwinds like Ctrl-C."""
    signal.signal(signal.SIGTERM, _terminate)


def die_of_termination():
    """Ends the process as SIGTERM would have, once the clean-up is done."""
    sys.stderr.flush()
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    signal.raise_signal(signal.SIGTERM)


# The MCEdit reader's notices about ids it turned into air: one per unknown
# (id, data) pair, then one with the number of positions they took.
_UNKNOWN_PAIR = re.compile(r"MCEdit: Warning - Unrecognized block ID (\d+) with data \d+, treating as air")
_UNKNOWN_POSITIONS = re.compile(r"MCEdit: Warning - (\d+) positions? of unrecognized block IDs treated as air")


class Tally:
    """What the notices said about one file."""

    def __init__(self):
        self.unknown_positions = 0  # positions made air because their id is unknown
        self.unknown_ids = []  # those ids, each once, in the order met

    def take(self, message):
        if match := _UNKNOWN_PAIR.fullmatch(message):
            id_ = int(match[1])
            if id_ not in self.unknown_ids:
                self.unknown_ids.append(id_)
        elif match := _UNKNOWN_POSITIONS.fullmatch(message):
            self.unknown_positions += int(match[1])

    def unknown_line(self):
        """What `convert` says of the unknown ids, or None."""
        n = self.unknown_positions
        if not n:
            return None
        ids = ", ".join(map(str, self.unknown_ids))
        return f"{n} {'position' if n == 1 else 'positions'} became air: unknown block id{'s' if len(self.unknown_ids) != 1 else ''} {ids}"


_tally = None  # the Tally of the file being read


class _Handler(logging.Handler):
    def __init__(self, show):
        super().__init__(logging.INFO)
        self._show = show

    def emit(self, record):
        try:
            message = record.getMessage()
            if _tally is not None:
                _tally.take(message)
            if self._show is not None:
                prefix = f"tessra: {_current}: " if _current is not None else "tessra: "
                self._show(prefix + message)
        except Exception:
            self.handleError(record)


def show_notices(verbose, show=None):
    """Shows the library's notices through `show` (a function taking one line,
    by default a write to stderr) when `verbose`; they are tallied (see
    `about`) either way."""
    if show is None:

        def show(line):
            sys.stderr.write(line + "\n")
            sys.stderr.flush()

    _logger.propagate = False
    for handler in list(_logger.handlers):
        _logger.removeHandler(handler)
    _logger.setLevel(logging.INFO)
    _logger.addHandler(_Handler(show if verbose else None))


@contextlib.contextmanager
def about(name):
    """Notices logged inside the block concern the file `name`; the block
    gets their Tally."""
    global _current, _tally
    previous = _current, _tally
    _current, _tally = name, Tally()
    try:
        yield _tally
    finally:
        _current, _tally = previous
