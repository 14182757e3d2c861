"""The ``gallery`` command: the catalogue, pictures and a static page to browse them."""

import os

from tessra.cli import catalog


def add_parser(commands, cores):
    parser = commands.add_parser(
        "gallery",
        help="write a static web page of every schematic under folders",
        description="Catalogue every file under the folders (as the catalog command does, into "
        "SITE_DIR/catalog.parquet and SITE_DIR/catalog_states.parquet, read again only where files changed), "
        "draw a picture of each where this build can, and write SITE_DIR/index.html: a page that works opened "
        "from disk, with no server and no network, to sort, search and filter the files and see each one's "
        "details. Needs pyarrow (and Dask for --scheduler): pip install tessra[catalog].",
    )
    catalog.add_common(parser, cores)
    parser.add_argument("-o", "--output-dir", required=True, metavar="SITE_DIR", help="the folder to write the page into (created if missing)")
    parser.set_defaults(run=run)
    return parser


def run(args, out, err):
    from tessra import gallery

    site = args.output_dir
    thumbnails = os.path.join(site, gallery.THUMBNAILS)
    try:
        os.makedirs(thumbnails, exist_ok=True)
    except OSError as error:
        err.write(f"tessra: {site}: {error.strerror or error}\n")
        return 1
    table, states = os.path.join(site, gallery.TABLE), os.path.join(site, gallery.STATES)
    stats = catalog.catalogue(args, table, states, err, thumbnails=thumbnails)
    if stats is None:
        return 1
    try:
        page = gallery.write_site(site, table, states)
    except OSError as error:
        err.write(f"tessra: {error.filename or site}: {error.strerror or error}\n")
        return 1
    if not args.quiet:
        catalog.report(stats, table, err)
        err.write(f"tessra: gallery written: {page}\n")
    return 0
