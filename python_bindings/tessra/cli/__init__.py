"""The ``tessra`` command: inspect and convert block schematics."""
