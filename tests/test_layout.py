"""The layout of the Python package: its modules import each other without a circle, so
that every module can be read, tested and changed from the ones below it. An import
deferred into a function counts as much as one at the top, except in the one-line
conveniences listed in DEFERRED."""

import ast
from pathlib import Path

import quelm

PACKAGE = Path(quelm.__file__).resolve().parent

#: Imports deferred into a function that do not count: (module, imported module) ->
#: why. Each is a one-line convenience whose module lies below the one it imports.
DEFERRED = {
    ("quelm._raked", "quelm._doctor"): "Raked.check() is quelm.check(self)",
}


def _module_name(path):
    return "quelm" if path.stem == "__init__" else f"quelm.{path.stem}"


def _imports(tree):
    """(import statement, whether it is deferred into a function) of every import of a
    module."""
    deferred = set()
    for node in ast.walk(tree):
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            deferred |= {id(inner) for inner in ast.walk(node) if inner is not node}
    for node in ast.walk(tree):
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            yield node, id(node) in deferred


def import_graph(package=PACKAGE):
    """{module: the package's modules it imports} (without the imports of DEFERRED)."""
    modules = {_module_name(p): p for p in package.glob("*.py")}
    graph = {}
    for name, path in modules.items():
        edges = set()
        for node, deferred in _imports(ast.parse(path.read_text(encoding="utf-8"))):
            if isinstance(node, ast.Import):
                targets = [alias.name for alias in node.names]
            elif node.level:  # from . import x, from ._x import y
                base = ".".join(["quelm", *filter(None, [node.module])])
                targets = [f"{base}.{alias.name}" for alias in node.names] + [base]
            else:
                base = node.module or ""
                targets = [f"{base}.{alias.name}" for alias in node.names] + [base]
            # from quelm import _x names the module quelm._x; any other name, quelm itself.
            found = {t for t in targets if t in modules}
            found = {t for t in found if t != "quelm"} or found
            edges |= {t for t in found if not (deferred and (name, t) in DEFERRED)}
        edges.discard(name)
        graph[name] = edges
    return graph


def find_cycle(graph):
    """A circle of imports in the graph as [a, b, ..., a], or None."""
    state = {}

    def visit(node, path):
        state[node] = "open"
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == "open":
                return path[path.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt, path + [nxt])
                if found:
                    return found
        state[node] = "done"
        return None

    for start in sorted(graph):
        if start not in state:
            found = visit(start, [start])
            if found:
                return found
    return None


def test_the_cycle_finder_finds_a_circle():
    assert find_cycle({"a": {"b"}, "b": {"c"}, "c": {"a"}}) == ["a", "b", "c", "a"]
    assert find_cycle({"a": {"b", "c"}, "b": {"c"}, "c": set()}) is None


def test_no_import_circle_in_the_package():
    graph = import_graph()
    assert {"quelm._rake", "quelm._doctor", "quelm._rules", "quelm._call", "quelm._frames"} <= set(graph)
    assert "quelm._rules" in graph["quelm._call"]
    assert "quelm._doctor" not in graph["quelm._raked"]
    cycle = find_cycle(graph)
    assert cycle is None, " -> ".join(cycle)


def test_the_rule_book_and_the_frame_layer_import_nothing_above_them():
    graph = import_graph()
    assert graph["quelm._rules"] == set()
    assert graph["quelm._frames"] == {"quelm._rules"}
    assert graph["quelm._call"] == {"quelm._rules"}
