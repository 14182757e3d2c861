"""The ``render`` command: one PNG picture per schematic.

Each picture is written to a temporary file beside its final name and renamed
over it once whole, so a failure leaves no half-written picture behind.
"""

import os
import signal

import tessra

from tessra.cli import notices
from tessra.cli.detect import NAMED_FORMATS, Failure, os_message, temporary_beside
from tessra.cli.progress import Progress
from tessra.rendering import MAX_SIZE, MIN_SIZE, VIEWS

PILLOW_MISSING = "tessra: render needs Pillow to write PNG files: pip install 'tessra[render]' (or pip install pillow)"


def _size(text):
    import argparse

    value = int(text)
    if not MIN_SIZE <= value <= MAX_SIZE:
        raise argparse.ArgumentTypeError(f"must be between {MIN_SIZE} and {MAX_SIZE}")
    return value


def add_parser(commands, positive, cores):
    """Adds ``render`` to the command's subparsers."""
    render = commands.add_parser(
        "render",
        help="draw schematics as PNG pictures",
        description="Draw each FILE as a PNG picture: beside it with the extension .png "
        "(house.schem: house.png), into OUT (one FILE) or into the folder DIR. "
        "The iso view looks at the build from the south-east corner above; the top view is a map "
        "seen from above, shaded by height as the game's maps are. Writing PNG needs Pillow "
        "(pip install 'tessra[render]').",
    )
    render.add_argument("files", nargs="+", metavar="FILE")
    where = render.add_mutually_exclusive_group()
    where.add_argument("-o", "--output", metavar="OUT", help="the picture's file name (one FILE only)")
    where.add_argument("-d", "--output-dir", metavar="DIR", help="write every picture into DIR (created if missing)")
    render.add_argument("--view", choices=VIEWS, default="iso", help="iso (the default) or top")
    render.add_argument("--size", type=_size, default=512, metavar="PIXELS",
                        help=f"width and height of the square picture (default 512; {MIN_SIZE} to {MAX_SIZE})")
    render.add_argument("--from", dest="from_kind", type=str.lower, choices=NAMED_FORMATS, metavar="FORMAT",
                        help="read the input as this format instead of detecting it: " + ", ".join(NAMED_FORMATS))
    render.add_argument("-j", "--jobs", type=positive, default=cores(), metavar="N",
                        help="how many files to draw at once (default: the number of cores)")
    render.add_argument("-q", "--quiet", action="store_true", help="show nothing but errors")
    render.add_argument("--progress", action="store_true", help="show progress even when stderr is not a terminal")
    return render


def plan(files, output, directory):
    """(source, picture) pairs, and the failures of files whose picture name
    another file already took."""
    planned, failures, taken = [], [], {}
    for source in files:
        if output is not None:
            picture = output
        else:
            stem = os.path.splitext(os.path.basename(source))[0] or os.path.basename(source)
            folder = directory if directory is not None else os.path.dirname(source)
            picture = os.path.join(folder, stem + ".png")
        if picture in taken:
            failures.append(Failure(source, f"its picture {picture} is already written from {taken[picture]}"))
            continue
        taken[picture] = source
        planned.append((source, picture))
    return planned, failures


def render_file(source, picture, view, size, from_kind=None):
    """Draws `source` into the PNG file `picture`; raises Failure."""
    from PIL import Image

    try:
        with open(source, "rb"):
            pass
    except OSError as error:
        raise Failure(source, os_message(error)) from None
    try:
        with tessra.open(source, from_kind) as reader:
            blocks = reader.read_array()
        pixels = tessra.render(blocks, view, size)
    except (RuntimeError, ValueError) as error:
        raise Failure(source, str(error)) from None
    except MemoryError:
        raise Failure(source, "out of memory") from None
    if os.path.isdir(picture):
        raise Failure(picture, "is a directory")
    fd, temporary = temporary_beside(picture, picture)
    try:
        with os.fdopen(fd, "wb") as out:
            Image.fromarray(pixels, "RGBA").save(out, format="PNG")
            os.fchmod(out.fileno(), 0o666 & ~_umask())
        os.replace(temporary, picture)
        temporary = None
    except OSError as error:
        raise Failure(picture, os_message(error)) from None
    finally:
        if temporary is not None:
            try:
                os.unlink(temporary)
            except OSError:
                pass


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def _job(source, picture, view, size, from_kind):
    try:
        render_file(source, picture, view, size, from_kind)
    except Failure as failure:
        return failure.line()
    return None


def _worker_start():
    # Ctrl-C reaches the whole process group: the main process alone stops the
    # batch, and the pictures under way finish or are dropped with the pool.
    signal.signal(signal.SIGINT, signal.SIG_IGN)


def _run_in_processes(planned, arguments, jobs, count):
    from concurrent.futures import ProcessPoolExecutor, as_completed
    from concurrent.futures.process import BrokenProcessPool

    pool = ProcessPoolExecutor(max_workers=jobs, initializer=_worker_start)
    try:
        futures = {pool.submit(_job, source, picture, *arguments): source for source, picture in planned}
        for future in as_completed(futures):
            try:
                line = future.result()
            except BrokenProcessPool:
                line = Failure(futures[future], "the render process ended abnormally").line()
            count(line)
    finally:
        pool.shutdown(wait=True, cancel_futures=True)


def run_render(args, err):
    """Runs the command; returns the exit status."""
    try:
        import PIL  # noqa: F401
    except ImportError:
        err.write(PILLOW_MISSING + "\n")
        return 1
    if args.output is not None and len(args.files) != 1:
        err.write("tessra: render: -o OUT takes one FILE; use -d DIR for several\n")
        return 2
    display = Progress(err, args.progress or (not args.quiet and err.isatty()), delay=0.0 if args.progress else 0.5)
    notices.show_notices(False, display.note)
    if args.output_dir is not None:
        try:
            os.makedirs(args.output_dir, exist_ok=True)
        except OSError as error:
            err.write(Failure(args.output_dir, os_message(error)).line() + "\n")
            return 1
    planned, failures = plan(args.files, args.output, args.output_dir)
    for failure in failures:
        display.note(failure.line())
    failed, done, total = len(failures), len(failures), len(args.files)

    def count(line):
        nonlocal failed, done
        done += 1
        if line is not None:
            failed += 1
            display.note(line)
        if display.due():
            display.draw(f"rendering  {done}/{total} files" + (f" ({failed} failed)" if failed else ""))

    arguments = (args.view, args.size, args.from_kind)
    try:
        if args.jobs <= 1 or len(planned) <= 1:
            for source, picture in planned:
                count(_job(source, picture, *arguments))
        else:
            _run_in_processes(planned, arguments, min(args.jobs, len(planned)), count)
    finally:
        display.clear()
    if failed and total > 1:
        err.write(f"tessra: {failed} of {total} pictures failed\n")
    return 1 if failed else 0
