#!/usr/bin/env python3
"""Writes translations into a .ts file from a plain table: one "source<TAB>
translation" pair a line (\\n for a line break), so that the table, not an
XML editor, is what a translator edits. Entries of the .ts without a row are
left unfinished, which the translation check then reports."""
import sys
import xml.etree.ElementTree as ET


def main(ts_path, table_path):
    table = {}
    with open(table_path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            if "\t" not in line:
                sys.exit(f"{table_path}:{number}: no tab between source and translation")
            source, translation = line.split("\t", 1)
            table[source.replace("\\n", "\n")] = translation.replace("\\n", "\n")
    tree = ET.parse(ts_path)
    for message in tree.iter("message"):
        source = message.findtext("source")
        translation = message.find("translation")
        if source in table and translation.get("type") in ("unfinished", None):
            translation.text = table[source]
            translation.attrib.pop("type", None)
    header = '<?xml version="1.0" encoding="utf-8"?>\n<!DOCTYPE TS>\n'
    body = ET.tostring(tree.getroot(), encoding="unicode")
    with open(ts_path, "w", encoding="utf-8") as f:
        f.write(header + body + "\n")


if __name__ == "__main__":
    main(*sys.argv[1:])
