"""A one-line progress display on stderr."""

import shutil
import struct
import time
import zlib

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

    @property
    def enabled(self):
        return self._enabled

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


class StructureEntries:
    """Counts the block entries of a structure file as its gzip bytes go out.
    The writer gives the number of entries in the header of the "blocks" list
    and starts every entry with the same "pos" list header, so inflating the
    output and counting that header tells how far the list has come."""

    _LIST = b"\x09\x00\x06blocks\x0a"
    _ENTRY = b"\x09\x00\x03pos\x03\x00\x00\x00\x03"
    _KEEP = len(_LIST) + 4 - 1

    def __init__(self):
        self._inflate = zlib.decompressobj(zlib.MAX_WBITS | 16)
        self._tail = b""
        self.total = None
        self.done = 0

    def feed(self, data):
        if self._inflate is None or self._inflate.eof:
            return
        try:
            chunk = self._tail + self._inflate.decompress(data)
        except zlib.error:
            self._inflate = None  # not gzip after all: count no more
            return
        if self.total is None:
            at = chunk.find(self._LIST)
            if at >= 0 and at + len(self._LIST) + 4 <= len(chunk):
                start = at + len(self._LIST)
                self.total = struct.unpack(">i", chunk[start : start + 4])[0]
                chunk = chunk[start + 4 :]
            else:
                self._tail = chunk[-self._KEEP :]
                return
        # A tail shorter than the entry header never holds a whole one, so no
        # header is counted twice.
        self.done = min(self.total, self.done + chunk.count(self._ENTRY))
        self._tail = chunk[-(len(self._ENTRY) - 1) :]


class ByteProgress:
    """Progress of one conversion, told by bytes: the library copies the blocks
    itself, so the honest measures are the input bytes it has consumed (out of
    the file's size) and the output bytes it has written. Readers of the NBT
    formats take their whole input first, then write. A structure file, whose
    list of entries is long and written last, is told by its entries written
    out of their number, once the list has started."""

    def __init__(self, display, label, total, kind=None):
        self._display = display
        self._label = label
        self._total = total
        self._entries = StructureEntries() if kind == "mojang" and display.enabled else None
        self.read = 0
        self.written = 0

    def wrote(self, data):
        """Counts `data`, a chunk of the output, as written."""
        self.written += len(data)
        if self._entries is not None:
            self._entries.feed(data)

    def tick(self):
        if not self._display.due():
            return
        entries = self._entries
        if entries is not None and entries.total:
            fraction = entries.done / entries.total
            text = f"{bar(fraction)} {int(fraction * 100):3d}%  {entries.done:,} of {entries.total:,} entries written"
        elif self._total:
            fraction = self.read / self._total
            text = f"{bar(fraction)} {int(fraction * 100):3d}%  {megabytes(self.read)} of {megabytes(self._total)} read"
        else:
            text = f"{megabytes(self.read)} read"
        if self.written:
            text += f", {megabytes(self.written)} written"
        self._display.draw(text, self._label)

    def finish(self):
        self._display.clear()
