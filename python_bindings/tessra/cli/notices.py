"""What the command shows besides its report: the library's notices (the MCEdit
reader's converted and unknown legacy blocks, logged to "tessra"), only with
-v and prefixed with the file they concern; and how it stops on a signal."""

import contextlib
import logging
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


class _Handler(logging.Handler):
    def __init__(self, show):
        super().__init__(logging.INFO)
        self._show = show

    def emit(self, record):
        try:
            prefix = f"tessra: {_current}: " if _current is not None else "tessra: "
            self._show(prefix + record.getMessage())
        except Exception:
            self.handleError(record)


def show_notices(verbose, show=None):
    """Shows the library's notices through `show` (a function taking one line,
    by default a write to stderr) when `verbose`, and nothing otherwise."""
    if show is None:

        def show(line):
            sys.stderr.write(line + "\n")
            sys.stderr.flush()

    _logger.propagate = False
    for handler in list(_logger.handlers):
        _logger.removeHandler(handler)
    if verbose:
        _logger.setLevel(logging.INFO)
        _logger.addHandler(_Handler(show))
    else:
        _logger.setLevel(logging.CRITICAL + 1)


@contextlib.contextmanager
def about(name):
    """Notices logged inside the block concern the file `name`."""
    global _current
    previous, _current = _current, name
    try:
        yield
    finally:
        _current = previous
