"""``match`` statements and their patterns. The passes treat a match like any
statement kind they do not rewrite: its blocks and awaits stay as they are.

The patterns follow the language's own kinds. A name that a pattern binds is
text in its field (``name``, ``rest``), as for an except handler; a wildcard
``_`` is an IRMatchAs with neither a pattern nor a name.
"""

from tarn.ir.base import IRNode
from tarn.ir.statements.base import IRStmt


class IRMatch(IRStmt):
    node_type = "match"
    _child_fields = ("subject", "cases")

    def __init__(self):
        super().__init__()
        self.subject = None
        self.cases = []


class IRMatchCase(IRNode):
    """``case pattern if guard:``; ``guard`` may be None."""

    node_type = "match_case"
    _child_fields = ("pattern", "guard", "body")

    def __init__(self):
        super().__init__()
        self.pattern = None
        self.guard = None
        self.body = None


class IRPattern(IRNode):
    node_type = "pattern"


class IRMatchValue(IRPattern):
    """A literal or dotted name compared by equality."""

    node_type = "match_value"
    _child_fields = ("value",)

    def __init__(self):
        super().__init__()
        self.value = None


class IRMatchSingleton(IRPattern):
    """``None``, ``True`` or ``False``, compared by identity."""

    node_type = "match_singleton"

    def __init__(self):
        super().__init__()
        self.value = None


class IRMatchSequence(IRPattern):
    node_type = "match_sequence"
    _child_fields = ("patterns",)

    def __init__(self):
        super().__init__()
        self.patterns = []


class IRMatchMapping(IRPattern):
    """``{key: pattern, ..., **rest}``; ``rest`` is a name or None."""

    node_type = "match_mapping"
    _child_fields = ("keys", "patterns")

    def __init__(self):
        super().__init__()
        self.keys = []
        self.patterns = []
        self.rest = None


class IRMatchClass(IRPattern):
    """``cls(patterns..., attr=pattern, ...)``."""

    node_type = "match_class"
    _child_fields = ("cls", "patterns", "kwd_patterns")

    def __init__(self):
        super().__init__()
        self.cls = None
        self.patterns = []
        self.kwd_attrs = []
        self.kwd_patterns = []


class IRMatchStar(IRPattern):
    """``*name`` in a sequence pattern; ``name`` None for ``*_``."""

    node_type = "match_star"

    def __init__(self):
        super().__init__()
        self.name = None


class IRMatchAs(IRPattern):
    """``pattern as name``, a capture ``name`` (no pattern) or the wildcard ``_``."""

    node_type = "match_as"
    _child_fields = ("pattern",)

    def __init__(self):
        super().__init__()
        self.pattern = None
        self.name = None


class IRMatchOr(IRPattern):
    node_type = "match_or"
    _child_fields = ("patterns",)

    def __init__(self):
        super().__init__()
        self.patterns = []
