"""The gallery: a static page over a catalogue, opened from disk.

The page (``site/``: index.html, gallery.js, gallery.css) is copied as it is;
the catalogue reaches it as ``catalog.js``, a script assigning one object,
since a page opened from a file may not fetch another file.
"""

import json
import os
import shutil
import urllib.parse

TABLE = "catalog.parquet"
STATES = "catalog_states.parquet"
THUMBNAILS = "thumbs"
DATA = "catalog.js"
PAGE_FILES = ("index.html", "gallery.js", "gallery.css")
_HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "site")


def _link(site, path):
    """A link from the page to `path`, relative where the two share a root."""
    target = os.path.abspath(path)
    try:
        relative = os.path.relpath(target, os.path.abspath(site))
    except ValueError:  # another drive
        return "file:///" + urllib.parse.quote(target.replace(os.sep, "/").lstrip("/"))
    return urllib.parse.quote(relative.replace(os.sep, "/"))


def _iso(value):
    return None if value is None else value.isoformat().replace("+00:00", "Z")


def data(site, table, states=None):
    """The object the page reads, from a catalogue table and its long table
    of states (pyarrow tables)."""
    names, index = [], {}

    def number(state):
        found = index.get(state)
        if found is None:
            found = index[state] = len(names)
            names.append(state)
        return found

    present = {}
    if states is not None:
        columns = [states.column(name).to_pylist() for name in ("path", "state")]
        for path, state in zip(*columns):
            present.setdefault(path, []).append(number(state))
    files = []
    for row in table.to_pylist():
        path = row["path"]
        entry = {
            "path": path,
            "file": os.path.basename(path),
            "link": _link(site, path),
            "name": row["name"],
            "author": row["author"],
            "description": row["description"],
            "created": _iso(row["created"]),
            "format": row["format"],
            "error": row["error"],
            "size": row["file_size"],
            "mtime": _iso(row["mtime"]),
            "sha256": row["sha256"],
            "blocks": row["blocks"],
            "distinct": row["distinct_states"],
            "data_version": row["data_version"],
            "box": None,
            "top": [[number(c["state"]), c["count"]] for c in row["most_common"] or ()],
            "block_entities": [[c["id"], c["count"]] for c in row["block_entity_ids"] or ()],
            "entities": [[c["id"], c["count"]] for c in row["entity_ids"] or ()],
            "states": sorted(present.get(path, ())),
            "image": None,
        }
        if row["size_x"] is not None:
            entry["box"] = [row[k] for k in ("min_x", "min_y", "min_z", "size_x", "size_y", "size_z")]
        if row["sha256"] and os.path.exists(os.path.join(site, THUMBNAILS, row["sha256"] + ".png")):
            entry["image"] = f"{THUMBNAILS}/{row['sha256']}.png"
        files.append(entry)
    return {"version": 1, "states": names, "files": files}


def script(value):
    """`value` as a script that assigns it, safe inside any page."""
    text = json.dumps(value, ensure_ascii=False, separators=(",", ":"))
    # Nothing in the data may end the script element or a line of the script.
    text = text.replace("</", "<\\/").replace("\u2028", "\\u2028").replace("\u2029", "\\u2029")
    return f"window.TESSRA_GALLERY = {text};\n"


def write_site(site, table_path, states_path=None):
    """Writes the page and its data for the catalogue at `table_path` into
    the folder `site`; returns the page's path."""
    import pyarrow.parquet as pq

    table = pq.read_table(table_path)
    states = pq.read_table(states_path) if states_path and os.path.exists(states_path) else None
    os.makedirs(site, exist_ok=True)
    for name in PAGE_FILES:
        shutil.copyfile(os.path.join(_HERE, name), os.path.join(site, name))
    temporary = os.path.join(site, DATA + ".tmp")
    with open(temporary, "w", encoding="utf-8") as stream:
        stream.write(script(data(site, table, states)))
    os.replace(temporary, os.path.join(site, DATA))
    return os.path.join(site, "index.html")
