"""Which format a file is in, and what it holds.

The format is found by asking each reader that can be named in turn: the
first one that reads the whole file without an error names the format. MCEdit
schematics have no name of their own (they are read through detection only);
a file that every named reader refuses but detection reads is named by the
reader itself (`VoxelReader.format()`).
"""

import builtins
import os
import stat
import tempfile

import tessra

try:
    import numpy as np
except ImportError:  # an optional dependency: without it blocks are counted bulk by bulk
    np = None

from tessra.cli import notices

# Every format the module knows, in the order the command tries and lists
# them: TRQ first, then the module's own order. That order shows (a file two
# readers accept is named by the first, and refusals are listed in it), so it
# stays trq, sponge, mojang, litematic whatever order the module lists them in.
FORMATS = tuple(sorted(tessra.formats(), key=lambda f: f.keyword != "trq"))
# Formats that `tessra.open` reads when told their name, in the order tried.
NAMED_FORMATS = tuple(f.keyword for f in FORMATS if f.readable_by_name)
# How a named format is called where the CLI says why its reader refused a file.
LABELS = {f.keyword: f.label for f in FORMATS if f.readable_by_name}
# The prefixes readers put before their messages, which the label replaces.
PREFIXES = tuple(f.message_prefix for f in FORMATS if f.readable_by_name)

AIR = frozenset(("minecraft:air", "minecraft:cave_air", "minecraft:void_air"))
# Files whose box has at most this many positions are counted through
# `read_array` (256 MiB of indices at most); larger ones bulk by bulk.
ARRAY_POSITIONS = 1 << 27
COUNT_SLICE = 1 << 20
NO_BOUNDARY = "Boundary information not available"


class Failure(Exception):
    """A failure to report: the file it concerns and a one-line message."""

    def __init__(self, name, message, details=()):
        super().__init__(message)
        self.name = name
        self.message = " ".join(str(message).split()) or "unknown error"
        # Indented lines that follow the message, each on its own line.
        self.details = [" ".join(str(d).split()) for d in details]

    def line(self):
        return "\n".join([f"tessra: {self.name}: {self.message}"] + [f"  {d}" for d in self.details])


def os_message(error):
    return error.strerror or str(error)


def temporary_beside(target, named):
    """A hidden temporary file in `target`'s folder, (descriptor, path), to be
    renamed over it once whole; a failure names `named`."""
    try:
        return tempfile.mkstemp(
            prefix="." + os.path.basename(target)[:100] + ".", suffix=".part", dir=os.path.dirname(target) or "."
        )
    except OSError as error:
        raise Failure(named, os_message(error)) from None


class _Named:
    """A file-like input carrying the format name `open` should use. The
    module turns exceptions raised here into text, so the one raised is kept
    to name the file at fault (a failing disk); interrupts reach the caller
    as themselves."""

    def __init__(self, raw, kind):
        self._raw = raw
        self.type = kind
        self.failure = None

    def read(self, size):
        try:
            return self._raw.read(size)
        except BaseException as error:
            self.failure = error
            raise


def reraise_kept(source, name):
    """Raises an operating-system error that a file-like wrapper kept as a
    Failure naming the file."""
    failure = getattr(source, "failure", None)
    # SIGTERM landing inside the wrapper's own read or write reaches the module
    # as text; the signal still ends the run as a signal.
    if isinstance(failure, notices.Terminated) or notices.terminated:
        raise notices.Terminated()
    if isinstance(failure, OSError):
        raise Failure(name, os_message(failure)) from None


class _NamedBytes(bytes):
    """Bytes carrying the format name `open` should use."""


class Summary:
    def __init__(self, name):
        self.name = name
        self.format = None
        self.boundary = None  # ((min_x, min_y, min_z), (d_x, d_y, d_z))
        self.counts = {}  # state text -> number of blocks
        self.block_entities = 0
        self.entities = 0
        self.data_version = None
        self.notices = None  # the notices.Tally of the read that succeeded
        # Gathered only when asked for (the catalogue): id -> number of each,
        # and the reader's metadata (None where it could not be read).
        self.block_entity_ids = None
        self.entity_ids = None
        self.metadata = None

    @property
    def blocks(self):
        return sum(self.counts.values())

    def most_common(self, top):
        ranked = sorted(self.counts.items(), key=lambda item: (-item[1], item[0]))
        return ranked if top is None else ranked[:top]

    def as_dict(self, top):
        boundary = None
        if self.boundary is not None:
            boundary = {"min": list(self.boundary[0]), "size": list(self.boundary[1])}
        return {
            "file": self.name,
            "format": self.format,
            "boundary": boundary,
            "blocks": self.blocks,
            "distinct_states": len(self.counts),
            "most_common": [{"state": s, "count": n} for s, n in self.most_common(top)],
            "unknown_as_air": self.unknown_positions,
            "unknown_ids": list(self.notices.unknown_ids) if self.notices else [],
            "block_entities": self.block_entities,
            "entities": self.entities,
            "data_version": self.data_version,
        }

    @property
    def unknown_positions(self):
        """Positions that became air because their block id is unknown."""
        return self.notices.unknown_positions if self.notices else 0


class _Rejected(Exception):
    """A reader refused the file before showing that it understood it."""


def _positions(size):
    dx, dy, dz = (max(d, 0) for d in size)
    return dx * dy * dz


def _count_array(reader, counts):
    """Counts the blocks of the rest of `reader` by state, through one array."""
    palette, indices, _ = reader.read_array()
    # Counted a slice at a time: bincount widens its input to 8 bytes an
    # entry, four times the array itself.
    flat = indices.reshape(-1)
    per_entry = np.zeros(len(palette), dtype=np.int64)
    for start in range(0, flat.size, COUNT_SLICE):
        per_entry += np.bincount(flat[start : start + COUNT_SLICE], minlength=len(palette))
    # Entry 0 is air and positions without a block; every other entry occurs.
    for text, count in zip(palette[1:], per_entry[1:].tolist()):
        counts[text] = counts.get(text, 0) + count


def _count_bulk(bulk, counts, shown):
    for block in bulk:
        state = block.state
        text = shown.get(state, False)
        if text is False:
            text = shown[state] = None if state.name() in AIR else str(state)
        if text is not None:
            counts[text] = counts.get(text, 0) + 1


def _tally_ids(items):
    counts = {}
    for item in items:
        counts[item[3]] = counts.get(item[3], 0) + 1
    return counts


def _read_as(source, summary, details=False):
    """Reads every block of `source` into `summary`. A reader that fails after
    it has produced the boundary or a block has recognised the file, and its
    error is the file's error; one that fails before is merely the wrong one."""
    recognised = False
    try:
        with tessra.open(source) as reader:
            try:
                b = reader.boundary()
                summary.boundary = ((b.min_x(), b.min_y(), b.min_z()), (b.d_x(), b.d_y(), b.d_z()))
                recognised = True
            except RuntimeError as error:
                if str(error) != NO_BOUNDARY:
                    raise
            if np is not None and recognised and _positions(summary.boundary[1]) <= ARRAY_POSITIONS:
                _count_array(reader, summary.counts)
            else:
                # No NumPy, no box to size an array by, or one too large to hold at once.
                shown = {}  # state -> its canonical text, None for air
                for bulk in reader.iter_bulks():
                    recognised = True
                    _count_bulk(bulk, summary.counts, shown)
            block_entities, entities = reader.block_entities(), reader.entities()
            summary.block_entities = len(block_entities)
            summary.entities = len(entities)
            if details:
                summary.block_entity_ids = _tally_ids(block_entities)
                summary.entity_ids = _tally_ids(entities)
                try:
                    summary.metadata = reader.metadata()
                except RuntimeError:
                    # The blocks read: a malformed metadata entry leaves only it unknown.
                    summary.metadata = None
            summary.data_version = reader.data_version()
            summary.format = reader.format()
    except RuntimeError as error:
        reraise_kept(source, summary.name)
        if recognised:
            raise
        raise _Rejected(str(error)) from None


def _from_memory(data):
    """A factory of inputs that read `data`, each carrying a format name."""

    def from_memory(kind):
        named = _NamedBytes(data)
        named.type = kind
        return named

    return from_memory


def _sources(path):
    """A factory of fresh inputs for `path`, each carrying a format name.
    Regular files are reopened for every try; anything else (a pipe) is read
    once into memory, since it cannot be read twice."""
    try:
        mode = os.stat(path).st_mode
        if stat.S_ISREG(mode):
            handles = []

            def from_file(kind):
                raw = builtins.open(path, "rb", buffering=0)
                handles.append(raw)
                return _Named(raw, kind)

            return from_file, handles
        if stat.S_ISDIR(mode):
            raise IsADirectoryError(21, os.strerror(21), path)
        with builtins.open(path, "rb") as stream:
            data = stream.read()
    except OSError as error:
        raise Failure(path, os_message(error)) from None
    return _from_memory(data), []


def inspect(path, from_kind=None, data=None, details=False):
    """The format and contents of the schematic at `path` (read as
    `from_kind` when given); raises Failure. Given `data`, the file's bytes
    already read, those are read instead; `details` also gathers block entity
    and entity ids and the metadata."""
    make, handles = _sources(path) if data is None else (_from_memory(data), [])
    try:
        refusals = []  # why each named reader refused, said if detection fails too
        for kind in (from_kind,) if from_kind else NAMED_FORMATS + ("auto",):
            summary = Summary(path)
            try:
                source = make(kind)
            except OSError as error:
                raise Failure(path, os_message(error)) from None
            try:
                with notices.about(path) as summary.notices:
                    _read_as(source, summary, details)
            except ValueError as error:
                if from_kind:
                    raise Failure(path, str(error)) from None
                # This build of the module cannot be told this format's name.
                continue
            except _Rejected as rejected:
                if kind == "auto" or from_kind:
                    raise Failure(path, str(rejected), [] if from_kind else refusals) from None
                why = str(rejected)
                why = next((why[len(p):] for p in PREFIXES if why.startswith(p)), why)
                refusals.append(f"as {LABELS.get(kind, kind)}: {why}")
                continue
            except RuntimeError as error:
                raise Failure(path, str(error)) from None
            finally:
                while handles:
                    handles.pop().close()
            return summary
    finally:
        for raw in handles:
            raw.close()
