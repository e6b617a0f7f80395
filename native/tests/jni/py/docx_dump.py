"""Prints what an independent reader (python-docx) finds in a document, one line per fact:
PAGE w h top bottom left right header footer gutter (twentieths of a point), ZIP name method,
then per body paragraph PIC cx cy png-width png-height content-type, or TEXT runs value-hex."""
import sys
import zipfile

import docx
from docx.oxml.ns import qn


def main(path):
    document = docx.Document(path)
    s = document.sections[0]
    print("PAGE", s.page_width.twips, s.page_height.twips, s.top_margin.twips,
          s.bottom_margin.twips, s.left_margin.twips, s.right_margin.twips,
          s.header_distance.twips, s.footer_distance.twips, s.gutter.twips,
          "landscape" if s.orientation else "portrait")
    with zipfile.ZipFile(path) as z:
        for info in z.infolist():
            print("ZIP", info.filename, info.compress_type)
    for p in document.element.body.iterchildren(qn("w:p")):
        blips = p.findall(".//" + qn("a:blip"))
        if blips:
            extent = p.find(".//" + qn("wp:extent"))
            part = document.part.related_parts[blips[0].get(qn("r:embed"))]
            image = part.image
            print("PIC", extent.get("cx"), extent.get("cy"), image.px_width, image.px_height,
                  image.content_type)
        else:
            runs = p.findall(qn("w:r"))
            text = "".join(t.text or "" for t in p.iter(qn("w:t")))
            print("TEXT", len(runs), text.encode("utf-8").hex() or "-")


if __name__ == "__main__":
    main(sys.argv[1])
