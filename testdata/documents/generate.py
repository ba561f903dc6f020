#!/usr/bin/env python3
"""Writes the shared notebook document fixtures and index.json.

Each fixture is one JSON text; index.json lists, per file, the outcome both validators must give:
"expected" is null for an accepted document or the exact refusal message, "expectedPrefix" a
message prefix where the reader's own wording follows. Run it again after changing a case:
    python3 testdata/documents/generate.py
"""
import copy
import json
import os

HERE = os.path.dirname(os.path.abspath(__file__))
HASH = "a" * 64
HASH2 = "b" * 64
P = "Archivio non valido: "


def text(value, marks=None):
    node = {"type": "text", "text": value}
    if marks is not None:
        node["marks"] = marks
    return node


def para(*children):
    return {"type": "paragraph", "content": list(children)}


def doc(*children):
    return {"type": "doc", "content": list(children)}


def anchor(anchor_id, bubble_id, snapshot=None):
    attrs = {"id": anchor_id, "bubbleId": bubble_id}
    if snapshot is not None:
        attrs["snapshot"] = snapshot
    return {"type": "inlineAnchor", "attrs": attrs}


def bubble(bubble_id, content=None):
    return {
        "id": bubble_id,
        "title": "Nota " + bubble_id,
        "position": {"x": 740, "y": 160},
        "width": 340,
        "height": 270,
        "open": True,
        "content": content or doc(para(text("Spiegazione."))),
    }


def node(node_id, kind, title, parent=None, order=0, deleted=None):
    return {
        "id": node_id,
        "kind": kind,
        "title": title,
        "parentId": parent,
        "order": order,
        "expanded": True,
        "createdAt": "1970-01-01T00:00:00.000Z",
        "updatedAt": "1970-01-01T00:00:00.000Z",
        "deletedAt": deleted,
    }


def lesson(lesson_id, title, prefix):
    return {
        "version": 1,
        "id": lesson_id,
        "title": title,
        "archiveId": "archive-1",
        "blocks": [
            {
                "id": prefix + "-block",
                "title": "Appunti",
                "position": {"x": 100, "y": 130},
                "width": 520,
                "content": doc(
                    {"type": "heading", "attrs": {"level": 2}, "content": [text("Titolo")]},
                    para(text("Un "), anchor(prefix + "-anchor", prefix + "-bubble"), text(" punto.")),
                ),
            }
        ],
        "bubbles": {prefix + "-bubble": bubble(prefix + "-bubble")},
        "viewport": {"x": 0, "y": 0, "zoom": 1},
        "showLines": True,
        "assets": {HASH: {"id": HASH, "mime": "image/png", "width": 640, "height": 480, "byteLength": 1000}},
        "images": [
            {
                "id": prefix + "-image",
                "assetId": HASH,
                "position": {"x": 700, "y": 500},
                "width": 320,
                "layer": 0,
                "anchors": [{"id": prefix + "-point", "bubbleId": prefix + "-bubble", "x": 0.5, "y": 0.25}],
            }
        ],
    }


def workspace():
    ws = lesson("lesson-a", "Lezione A", "a")
    other = lesson("lesson-b", "Lezione B", "b")
    ws["navigation"] = {
        "nodes": [
            node("folder-1", "folder", "Cartella"),
            node("lesson-a", "lesson", "Lezione A", "folder-1", 0),
            node("lesson-b", "lesson", "Lezione B", None, 1),
        ],
        "documents": {"lesson-b": other},
    }
    return ws


def standalone():
    return lesson("lesson-s", "Sola", "s")


CASES = []


def case(name, expected, build, raw=None, prefix=False):
    CASES.append((name, expected, build, raw, prefix))


def mutate(base, change):
    def build():
        value = base()
        change(value)
        return value
    return build


def first_block(ws):
    return ws["blocks"][0]


def deep_quote(levels):
    inner = para()
    for _ in range(levels):
        inner = {"type": "blockquote", "content": [inner]}
    return doc(inner)


# Accepted documents.
case("accepted-workspace", None, workspace)
case("accepted-lesson", None, standalone)
case("accepted-id-100", None, mutate(standalone, lambda v: v.update(id="l" + "x" * 99)))
case("accepted-id-hyphen-underscore", None, mutate(standalone, lambda v: v.update(id="a-b_c")))
case("accepted-width-bounds", None, mutate(standalone, lambda v: first_block(v).update(width=2000, height=180)))
case("accepted-zoom-bounds", None, mutate(standalone, lambda v: v["viewport"].update(zoom=0.35)))
case("accepted-asset-limit", None, mutate(standalone, lambda v: v["assets"][HASH].update(width=8192, height=1953)))
case("accepted-layer-10000", None, mutate(standalone, lambda v: v["images"][0].update(layer=10000)))
case("accepted-image-in-bubble", None, mutate(standalone, lambda v: v["bubbles"]["s-bubble"].update(
    content=doc({"type": "managedImage", "attrs": {"assetId": HASH2, "width": 80}}))))
case("accepted-link-capitals", None, mutate(standalone, lambda v: first_block(v).update(content=doc(
    para(text("x", [{"type": "link", "attrs": {"href": "HTTPS://example.org"}}]),
         text("y", [{"type": "link", "attrs": {"href": "MAILTO:a@b.c"}}]))))))
case("accepted-empty-paragraph", None, mutate(standalone, lambda v: first_block(v).update(content=doc(para()))))
case("accepted-code-empty-marks", None, mutate(standalone, lambda v: first_block(v).update(content=doc(
    {"type": "codeBlock", "content": [text("x = 1", [])]}))))
case("accepted-depth-39", None, mutate(standalone, lambda v: first_block(v).update(content=deep_quote(38))))
case("accepted-trashed-under-live", None, mutate(workspace, lambda v: v["navigation"]["nodes"].append(
    node("folder-2", "folder", "Vecchia", "folder-1", 1, "2024-01-01T00:00:00.000Z"))))
case("accepted-snapshot", None, mutate(standalone, lambda v: first_block(v).update(content=doc(para(
    anchor("s-anchor", "s-bubble", {"title": "Copia", "archiveId": "archive-2",
                                    "content": doc(para(text("copia")))}))))))
case("accepted-unknown-keys", None, mutate(standalone, lambda v: v["bubbles"]["s-bubble"].update(recovered=True)))

# Refused documents: top level and lesson fields.
case("refused-version-float", P + "versione o identità", standalone, raw=lambda t: t.replace('"version":1,', '"version":1.0,', 1))
case("refused-top-level-array", P + "versione o identità", lambda: [standalone()])
case("refused-id-101", P + "versione o identità", mutate(standalone, lambda v: v.update(id="l" + "x" * 100)))
case("refused-id-leading-hyphen", P + "versione o identità", mutate(standalone, lambda v: v.update(id="-abc")))
case("refused-id-prototype", P + "versione o identità", mutate(standalone, lambda v: v.update(id="prototype")))
case("refused-id-non-ascii", P + "versione o identità", mutate(standalone, lambda v: v.update(id="lezioné")))
case("refused-archive-id", P + "identità archivio", mutate(standalone, lambda v: v.update(archiveId="_x")))
case("refused-blocks-empty", P + "numero blocchi", mutate(standalone, lambda v: v.update(blocks=[])))
case("refused-blocks-not-array", "Blocchi non validi", mutate(standalone, lambda v: v.update(blocks={})))
case("refused-block-height", P + "blocco", mutate(standalone, lambda v: first_block(v).update(height=179)))
case("refused-block-width", P + "blocco", mutate(standalone, lambda v: first_block(v).update(width=279.5)))
case("refused-bubble-key", P + "bollicina", mutate(standalone, lambda v: v["bubbles"]["s-bubble"].update(id="other")))
case("refused-bubble-open-number", P + "bollicina", mutate(standalone, lambda v: v["bubbles"]["s-bubble"].update(open=1)))
case("refused-zoom", P + "canvas", mutate(standalone, lambda v: v["viewport"].update(zoom=0.34)))
case("refused-asset-pixels", P + "metadati asset", mutate(standalone, lambda v: v["assets"][HASH].update(width=8192, height=1954)))
case("refused-asset-bytes", P + "metadati asset", mutate(standalone, lambda v: v["assets"][HASH].update(byteLength=12582913)))
case("refused-asset-upper-hash", P + "metadati asset", mutate(standalone, lambda v: v.update(
    assets={"A" * 64: {"id": "A" * 64, "mime": "image/png", "width": 1, "height": 1, "byteLength": 1}})))
case("refused-image-layer", P + "immagine canvas", mutate(standalone, lambda v: v["images"][0].update(layer=10001)))
case("refused-image-id-of-block", P + "immagine canvas", mutate(standalone, lambda v: v["images"][0].update(id="s-block")))
case("refused-image-anchor-reuse", P + "ancoraggio immagine", mutate(standalone, lambda v: v["images"][0]["anchors"][0].update(id="s-anchor")))
case("refused-image-anchors-missing", "Punti immagine non validi", mutate(standalone, lambda v: v["images"][0].pop("anchors")))

# Rich text.
def second_block_with_same_anchor(v):
    extra = copy.deepcopy(first_block(v))
    extra["id"] = "s-block-2"
    v["blocks"].append(extra)


case("refused-anchor-duplicate", P + "ID ancoraggio duplicato", mutate(standalone, second_block_with_same_anchor))
case("refused-anchor-in-bubble", P + "ancoraggio", mutate(standalone, lambda v: v["bubbles"]["s-bubble"].update(
    content=doc(para(anchor("x-anchor", "s-bubble"))))))
case("refused-image-in-block", P + "immagine rich text", mutate(standalone, lambda v: first_block(v).update(
    content=doc({"type": "managedImage", "attrs": {"assetId": HASH, "width": 200}}))))
case("refused-link-protocol", P + "protocollo link", mutate(standalone, lambda v: first_block(v).update(content=doc(
    para(text("x", [{"type": "link", "attrs": {"href": "javascript:alert(1)"}}]))))))
case("refused-mark-type", P + "tipo formattazione", mutate(standalone, lambda v: first_block(v).update(content=doc(
    para(text("x", [{"type": "color"}]))))))
case("refused-list-item-under-doc", P + "struttura blocchi", mutate(standalone, lambda v: first_block(v).update(content=doc(
    {"type": "listItem", "content": [para(text("x"))]}))))
case("refused-list-item-heading-first", P + "voce elenco", mutate(standalone, lambda v: first_block(v).update(content=doc(
    {"type": "bulletList", "content": [{"type": "listItem", "content": [
        {"type": "heading", "attrs": {"level": 1}, "content": [text("x")]}]}]}))))
case("refused-empty-doc", P + "struttura blocchi", mutate(standalone, lambda v: first_block(v).update(content=doc())))
case("refused-code-bold", P + "blocco codice", mutate(standalone, lambda v: first_block(v).update(content=doc(
    {"type": "codeBlock", "content": [text("x", [{"type": "bold"}])]}))))
case("refused-depth-40", P + "profondità o numero nodi", mutate(standalone, lambda v: first_block(v).update(content=deep_quote(39))))
case("refused-heading-level", P + "livello titolo", mutate(standalone, lambda v: first_block(v).update(content=doc(
    {"type": "heading", "attrs": {"level": 7}, "content": [text("x")]}))))
case("refused-empty-text", P + "testo", mutate(standalone, lambda v: first_block(v).update(content=doc(para(text(""))))))
case("refused-unknown-block-type", P + "struttura blocchi", mutate(standalone, lambda v: first_block(v).update(
    content=doc({"type": "table"}))))
case("refused-not-a-doc", P + "documento rich text", mutate(standalone, lambda v: first_block(v).update(content=para())))
case("refused-snapshot-origin", P + "provenienza snapshot", mutate(standalone, lambda v: first_block(v).update(content=doc(para(
    anchor("s-anchor", "s-bubble", {"title": "Copia", "archiveId": "", "content": doc(para())}))))))
case("refused-snapshot-title", P + "titolo snapshot", mutate(standalone, lambda v: first_block(v).update(content=doc(para(
    anchor("s-anchor", "s-bubble", {"content": doc(para())}))))))

# Navigation.
case("refused-parent-is-lesson", P + "Genitore non valido", mutate(workspace, lambda v: v["navigation"]["nodes"][2].update(parentId="lesson-a")))
case("refused-live-under-trashed", P + "Genitore non valido", mutate(workspace, lambda v: v["navigation"]["nodes"][0].update(
    deletedAt="2024-01-01T00:00:00.000Z")))
case("refused-parent-missing", "Genitore mancante", mutate(workspace, lambda v: v["navigation"]["nodes"][2].update(parentId="nowhere")))
case("refused-cycle", P + "Gerarchia ciclica", mutate(workspace, lambda v: v["navigation"]["nodes"].extend([
    node("loop-1", "folder", "Uno", "loop-2"), node("loop-2", "folder", "Due", "loop-1")])))
case("refused-node-duplicate", P + "ID gerarchia duplicato", mutate(workspace, lambda v: v["navigation"]["nodes"].append(
    node("folder-1", "folder", "Doppia"))))
case("refused-node-order-float", P + "Metadati gerarchia", workspace, raw=lambda t: t.replace('"order":1,', '"order":1.0,', 1))
case("refused-node-without-deleted-at", P + "Metadati gerarchia", mutate(workspace, lambda v: v["navigation"]["nodes"][0].pop("deletedAt")))
case("refused-active-in-documents", P + "Lezione attiva non valida", mutate(workspace, lambda v: v["navigation"]["documents"].update(
    {"lesson-a": lesson("lesson-a", "Lezione A", "c")})))
case("refused-active-title", P + "Lezione attiva non valida", mutate(workspace, lambda v: v.update(title="Altro")))
case("refused-lesson-without-document", P + "Contenuto lezione mancante", mutate(workspace, lambda v: v["navigation"]["nodes"].append(
    node("lesson-c", "lesson", "Lezione C"))))
case("refused-document-title", P + "Documento lezione incoerente", mutate(workspace, lambda v: v["navigation"]["documents"]["lesson-b"].update(
    title="Diverso")))
case("refused-nested-navigation", P + "Gerarchia annidata non ammessa", mutate(workspace, lambda v: v["navigation"]["documents"]["lesson-b"].update(
    navigation={"nodes": [], "documents": {}})))
case("refused-nested-lesson-rule", P + "canvas", mutate(workspace, lambda v: v["navigation"]["documents"]["lesson-b"]["viewport"].update(zoom=3)))
case("refused-shared-bubble", P + "Identità oggetto condivisa", mutate(workspace, lambda v: v["navigation"]["documents"]["lesson-b"]["bubbles"].update(
    {"a-bubble": bubble("a-bubble")})))
case("refused-bubble-equals-block", P + "Identità oggetto condivisa", mutate(workspace, lambda v: v["bubbles"].update(
    {"a-block": bubble("a-block")})))
case("refused-link-outside-lesson", P + "Collegamento fuori dalla lezione", mutate(workspace, lambda v: v["navigation"]["documents"]["lesson-b"]["images"][0]["anchors"][0].update(
    bubbleId="a-bubble")))
case("refused-active-missing", "Lezione attiva assente", mutate(workspace, lambda v: v["navigation"]["nodes"].pop(1)))
case("refused-json-syntax", None, standalone, raw=lambda t: t[:-1], prefix="JSON non valido: ")


def main():
    index = []
    for name, expected, build, raw, prefix in CASES:
        text = json.dumps(build(), ensure_ascii=False, separators=(",", ":"))
        if raw is not None:
            changed = raw(text)
            assert changed != text, name
            text = changed
        with open(os.path.join(HERE, name + ".json"), "w", encoding="utf-8") as f:
            f.write(text)
        entry = {"file": name + ".json"}
        if prefix:
            entry["expectedPrefix"] = prefix
        else:
            entry["expected"] = expected
        index.append(entry)
    with open(os.path.join(HERE, "index.json"), "w", encoding="utf-8") as f:
        json.dump(index, f, ensure_ascii=False, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
