"""A one-line progress display on stderr."""

import shutil
import time

MB = 1024 * 1024


def megabytes(count):
    return f"{count / MB:.1f} MB"


class Progress:
    """Redraws one status line at most ten times a second, starting only after
    `delay` seconds so that quick jobs print nothing. A disabled display
    accepts every call and draws nothing."""

    def __init__(self, stream, enabled, delay=0.5):
        self._stream = stream
        self._enabled = enabled
        self._next = time.monotonic() + delay
        self._drawn = False

    def due(self):
        """Whether a redraw would be shown now (callers skip building the text)."""
        return self._enabled and time.monotonic() >= self._next

    def draw(self, text, label=""):
        """Shows `label` and `text` on one line, shortening the label from
        its start when the line would not fit."""
        if not self.due():
            return
        room = shutil.get_terminal_size((80, 24)).columns - 1 - len(text)
        if label:
            room -= 2
            if len(label) > room:
                label = "..." + label[len(label) - room + 3 :] if room > 3 else ""
            text = f"{label}  {text}" if label else text
        self._stream.write("\r\x1b[K" + text)
        self._stream.flush()
        self._drawn = True
        self._next = time.monotonic() + 0.1

    def note(self, line):
        """Prints a line of its own above the status line."""
        self.clear()
        self._stream.write(line + "\n")
        self._stream.flush()

    def clear(self):
        if self._drawn:
            self._stream.write("\r\x1b[K")
            self._stream.flush()
            self._drawn = False


def bar(fraction, width=24):
    filled = int(round(max(0.0, min(fraction, 1.0)) * width))
    return "[" + "#" * filled + "-" * (width - filled) + "]"


class ByteProgress:
    """Progress of one conversion, told by bytes: the library copies the blocks
    itself, so the honest measures are the input bytes it has consumed (out of
    the file's size) and the output bytes it has written. Readers of the NBT
    formats take their whole input first, then write."""

    def __init__(self, display, label, total):
        self._display = display
        self._label = label
        self._total = total
        self.read = 0
        self.written = 0

    def tick(self):
        if not self._display.due():
            return
        if self._total:
            fraction = self.read / self._total
            text = f"{bar(fraction)} {int(fraction * 100):3d}%  {megabytes(self.read)} of {megabytes(self._total)} read"
        else:
            text = f"{megabytes(self.read)} read"
        if self.written:
            text += f", {megabytes(self.written)} written"
        self._display.draw(text, self._label)

    def finish(self):
        self._display.clear()
