#!/usr/bin/env python3
"""A peer for the XML tests, built on Python's standard xml package.

  xml_peer.py write DIR          writes documents made by xml.etree.ElementTree into DIR, one per file
                                 (doc-*.xml), in UTF-8, US-ASCII (character references) and UTF-16
  xml_peer.py dump FILE          prints the tree read by xml.dom.minidom (qualified names and
                                 namespace declarations kept as written), one line per item:
                                 "E depth name", "A name value" (names in code-unit order),
                                 "T text" (all text of the element joined); values hex-encoded UTF-8
  xml_peer.py compare A B        parses both files and exits 0 when they hold the same tree
                                 (names, attributes, text of each element, children in order)

The documents have no mixed content and no text that begins with white space, so the tree that the
system's reader builds is comparable element by element.
"""
import sys
import xml.etree.ElementTree as ET


def build_documents():
    docs = []

    # A log record as the system writes it, namespace declared once on the root.
    ET.register_namespace("qvx", "urn:quorvex:qvx")
    q = "{urn:quorvex:qvx}"
    message = ET.Element(q + "Message", {q + "Text": "Connection <lost> & \"retried\""})
    for name, value in (("Port", "12654"), ("Peer", "10.0.0.1"), ("Note", "it's \u00e9t\u00e9")):
        ET.SubElement(message, q + "Parameter", {q + "Name": name, q + "Value": value})
    docs.append(("utf-8", message))

    # Nesting, attribute values with line breaks and tabs, characters outside the BMP.
    status = ET.Element("status", {"b": "line1\nline2\tend", "a": "1"})
    device = ET.SubElement(status, "device", {"id": "7"})
    ET.SubElement(device, "name").text = "Caf\u00e9 \U0001F600 sensor"
    ET.SubElement(device, "battery").text = "97.5"
    deep = status
    for i in range(50):
        deep = ET.SubElement(deep, "level", {"n": str(i)})
    deep.text = "bottom & <end>"
    docs.append(("us-ascii", status))

    # Entities in text, an empty element, a supplementary character as the whole text.
    misc = ET.Element("misc")
    ET.SubElement(misc, "empty")
    ET.SubElement(misc, "quote").text = "'single' \"double\" <tag> a&b"
    ET.SubElement(misc, "emoji").text = "\U0001F680"
    ET.SubElement(misc, "trailing").text = "x  \n"
    docs.append(("utf-16", misc))
    docs.append(("utf-8", misc))
    return docs


def normalised(value):
    # The system writes tab, line feed and carriage return in attribute values as themselves (its own
    # reader keeps them); a conforming XML reader turns each into a space. Compare modulo that.
    return value.replace("\t", " ").replace("\n", " ").replace("\r", " ")


def canonical(element):
    text = element.text or ""
    tails = "".join((child.tail or "") for child in element)
    return (
        element.tag,
        sorted((name, normalised(value)) for name, value in element.attrib.items()),
        text + tails,
        [canonical(child) for child in element],
    )


def utf16_key(text):
    return text.encode("utf-16-be")


def dump(path):
    import xml.dom.minidom

    lines = []
    pending = [(xml.dom.minidom.parse(path).documentElement, 0)]
    while pending:
        element, depth = pending.pop()
        lines.append("E %d %s" % (depth, element.tagName.encode().hex()))
        for name, value in sorted(element.attributes.items(), key=lambda item: utf16_key(item[0])):
            lines.append("A %s %s" % (name.encode().hex(), value.encode("utf-8", "surrogatepass").hex()))
        text = "".join(node.data for node in element.childNodes if node.nodeType == node.TEXT_NODE)
        lines.append("T %s" % text.encode("utf-8", "surrogatepass").hex())
        children = [node for node in element.childNodes if node.nodeType == node.ELEMENT_NODE]
        for child in reversed(children):
            pending.append((child, depth + 1))
    print("\n".join(lines))


def main(argv):
    if len(argv) == 3 and argv[1] == "dump":
        dump(argv[2])
        return 0
    if len(argv) == 3 and argv[1] == "write":
        for index, (encoding, root) in enumerate(build_documents()):
            tree = ET.ElementTree(root)
            tree.write("%s/doc-%d.xml" % (argv[2], index), encoding=encoding, xml_declaration=True)
        return 0
    if len(argv) == 4 and argv[1] == "compare":
        a = canonical(ET.parse(argv[2]).getroot())
        b = canonical(ET.parse(argv[3]).getroot())
        if a != b:
            print("trees differ:\n  %r\n  %r" % (a, b))
            return 1
        return 0
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
