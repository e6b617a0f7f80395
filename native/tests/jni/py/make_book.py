"""Writes small workbooks for the readExcel tests with openpyxl.

Usage: make_book.py column BOOK   -> first sheet with the edge cases of the first column
       make_book.py second BOOK   -> empty (hidden) first sheet, data on the second
       make_book.py nosheets BOOK -> a workbook package that lists no sheet
       make_book.py badsheet BOOK -> a workbook whose first sheet's part is not XML
"""
import sys
import zipfile

import openpyxl


def column(path):
    book = openpyxl.Workbook()
    sheet = book.active
    sheet.title = "Data"
    values = ["  abc  ", 5, 0.3, True, "\u00a0", None, "x y", "\u3000", 1e-7, "山水"]
    for i, v in enumerate(values, start=1):
        if v is not None:
            sheet.cell(row=i, column=2, value=v)  # column A stays empty: B is the first column
        sheet.cell(row=i, column=3, value="other")
    book.save(path)


def second(path):
    book = openpyxl.Workbook()
    first = book.active
    first.title = "Empty"
    first.sheet_state = "hidden"
    data = book.create_sheet("Full")
    data["A1"] = "not read"
    book.save(path)


def nosheets(path):
    column(path + ".tmp.xlsx")
    with zipfile.ZipFile(path + ".tmp.xlsx") as src, zipfile.ZipFile(path, "w") as dst:
        for info in src.infolist():
            data = src.read(info.filename)
            if info.filename == "xl/workbook.xml":
                text = data.decode("utf-8")
                start = text.index("<sheets>") if "<sheets>" in text else text.index("<sheets")
                end = text.index("</sheets>") + len("</sheets>")
                data = (text[:start] + "<sheets/>" + text[end:]).encode("utf-8")
            dst.writestr(info, data)


def badsheet(path):
    column(path + ".tmp.xlsx")
    with zipfile.ZipFile(path + ".tmp.xlsx") as src, zipfile.ZipFile(path, "w") as dst:
        for info in src.infolist():
            data = src.read(info.filename)
            if info.filename == "xl/worksheets/sheet1.xml":
                data = b"<worksheet><sheetData><row r='1'><c r='A1' t='inlineStr'><is><t>x</t>"
            dst.writestr(info, data)


if __name__ == "__main__":
    {"column": column, "second": second, "nosheets": nosheets, "badsheet": badsheet}[sys.argv[1]](sys.argv[2])
