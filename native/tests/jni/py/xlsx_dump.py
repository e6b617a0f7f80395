"""Prints what an independent reader (openpyxl) finds in a workbook, one line per fact.

Usage: xlsx_dump.py cells BOOK   -> SHEETS n, TITLE hex, then CELL row col bold value-hex ('-' if none),
                                    the value with its _xHHHH_ escapes decoded
       xlsx_dump.py lastrow BOOK -> LASTROW n: the highest row index (0-based) in the first sheet
"""
import re
import sys
import zipfile


def hexof(text):
    return text.encode("utf-8").hex()


def cells(path):
    import openpyxl
    from openpyxl.utils.escape import unescape

    book = openpyxl.load_workbook(path)
    print("SHEETS", len(book.worksheets))
    sheet = book.worksheets[0]
    print("TITLE", hexof(sheet.title) or "-")
    for (row, col), cell in sorted(sheet._cells.items()):
        value = cell.value
        # openpyxl hands cell texts over as stored; the _xHHHH_ escapes that carry characters
        # XML cannot hold are decoded with its own helper.
        if isinstance(value, str):
            value = unescape(value)
        text = "-" if value is None else (hexof(value) or "-")
        print("CELL", row - 1, col - 1, 1 if cell.font and cell.font.b else 0, text)


def lastrow(path):
    # Streams the sheet's XML so that a million rows need no workbook in memory.
    last = -1
    pattern = re.compile(rb'<row r="(\d+)"')
    with zipfile.ZipFile(path) as z:
        with z.open("xl/worksheets/sheet1.xml") as f:
            tail = b""
            while True:
                chunk = f.read(1 << 20)
                if not chunk:
                    break
                data = tail + chunk
                for m in pattern.finditer(data):
                    last = max(last, int(m.group(1)) - 1)
                tail = data[-32:]
    print("LASTROW", last)


if __name__ == "__main__":
    {"cells": cells, "lastrow": lastrow}[sys.argv[1]](sys.argv[2])
