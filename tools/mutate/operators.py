"""Mutants of the image's sources, made by operators over a light parse.

C++ is read as tokens (comments, text literals and preprocessor lines other
than #define skipped), with enough structure for the operators: the code
blocks of functions and their statements, if/while/for conditions, ternary
conditions, calls and their arguments, and the tables of constants
(brace initialisers and #define bodies). Assembly is read line by line.

A mutant is one replacement of a byte range of one file.
"""

import hashlib
import re
from dataclasses import dataclass, field

# ---------------------------------------------------------------- mutants


@dataclass
class Mutant:
    file: str        # relative to the source root
    line: int        # 1-based line of the change's start
    op: str          # operator name
    start: int       # byte range replaced, in the file's text
    end: int
    replacement: str
    original_line: str = ""
    mutated_line: str = ""
    id: str = ""

    def apply(self, text):
        return text[:self.start] + self.replacement + text[self.end:]


def _finish(path, text, mutants):
    """Fills in lines and ids; drops duplicates (same file, range, text)."""
    seen = set()
    out = []
    for m in mutants:
        key = (m.start, m.end, m.replacement)
        if key in seen or text[m.start:m.end] == m.replacement:
            continue
        seen.add(key)
        m.file = path
        m.line = text.count("\n", 0, m.start) + 1
        ls = text.rfind("\n", 0, m.start) + 1
        le = text.find("\n", m.end)
        le = len(text) if le < 0 else le
        m.original_line = " ".join(text[ls:le].split())
        mutated = m.apply(text)
        me = mutated.find("\n", m.start + len(m.replacement))
        me = len(mutated) if me < 0 else me
        m.mutated_line = " ".join(mutated[ls:me].split())
        if not m.mutated_line.strip(" \\;"):
            m.mutated_line = "(deleted) " + m.original_line
        digest = hashlib.sha1(f"{path}\0{m.start}\0{m.end}\0{m.replacement}\0{m.op}".encode()).hexdigest()
        m.id = digest[:10]
        out.append(m)
    out.sort(key=lambda m: (m.start, m.op, m.replacement))
    return out


# ---------------------------------------------------------------- C++ tokens


@dataclass
class Tok:
    kind: str   # id, num, str, punct
    text: str
    start: int
    end: int
    define: int = -1     # index of the #define whose body holds it, or -1
    skip: bool = False   # inside a static_assert, attribute, template brackets...
    macro: str = ""      # the name of the #define whose body holds it


PUNCTS = sorted("""<<= >>= ... ->* -> ++ -- << >> <= >= == != && || += -= *= /= %= &= |= ^= :: ##
    { } [ ] ( ) ; : , . ? ~ ! + - * / % ^ & | = < > #""".split(), key=len, reverse=True)
NUM_RE = re.compile(r"0[xX][0-9a-fA-F']+[uUlL]*|\d[\d']*[uUlL]*")
ID_RE = re.compile(r"[A-Za-z_]\w*")
KEYWORDS = set("""if else for while do switch case default return break continue goto sizeof alignof
    offsetof static_assert decltype defined asm __asm__ __attribute__ alignas noexcept typeid
    static_cast reinterpret_cast const_cast dynamic_cast template typename new delete throw
    __VA_OPT__ __VA_ARGS__""".split())
TYPE_WORDS = set("""const constexpr constinit static extern inline volatile unsigned signed int char short
    long bool void auto float double struct enum class register uint8_t uint16_t uint32_t int16_t
    int32_t uintptr_t size_t""".split())
ASSIGN_OPS = {"=", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "<<=", ">>="}


def lex(text):
    toks = []
    defines = []   # (start, end) of each #define body
    i, n = 0, len(text)
    line_start = True
    define = -1
    define_end = -1
    macro = ""
    while i < n:
        if define >= 0 and i >= define_end:
            define = -1
        c = text[i]
        if c == "\n":
            line_start = True
            i += 1
            continue
        if c in " \t\r\f\v":
            i += 1
            continue
        if c == "\\" and text.startswith("\\\n", i):
            i += 2
            continue
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
            continue
        if text.startswith("/*", i):
            j = text.find("*/", i + 2)
            i = n if j < 0 else j + 2
            continue
        if c == "#" and line_start:
            # The directive runs to the end of the line, continuations included.
            j = i
            while True:
                k = text.find("\n", j)
                if k < 0:
                    k = n
                    break
                if text[k - 1] == "\\":
                    j = k + 1
                    continue
                break
            m = re.match(r"#\s*define\s+(\w+)(\([^)]*\))?", text[i:k])
            if m:
                macro = m.group(1)
                define = len(defines)
                defines.append((i, k))
                define_end = k
                i = i + m.end()
                line_start = False
                continue
            i = k
            continue
        line_start = False
        if c == '"' or c == "'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            toks.append(Tok("str", text[i:j + 1], i, j + 1, define, macro=macro if define >= 0 else ""))
            i = j + 1
            continue
        if c.isdigit():
            m = NUM_RE.match(text, i)
            toks.append(Tok("num", m.group(0), i, m.end(), define, macro=macro if define >= 0 else ""))
            i = m.end()
            continue
        m = ID_RE.match(text, i)
        if m:
            # A prefix glued to a text literal (u8"..", L"..") is part of it.
            if m.end() < n and text[m.end()] == '"' and m.group(0) in ("u8", "u", "U", "L", "R"):
                i = m.end()
                continue
            toks.append(Tok("id", m.group(0), i, m.end(), define, macro=macro if define >= 0 else ""))
            i = m.end()
            continue
        for p in PUNCTS:
            if text.startswith(p, i):
                toks.append(Tok("punct", p, i, i + len(p), define, macro=macro if define >= 0 else ""))
                i += len(p)
                break
        else:
            i += 1
    return toks, defines


def match_close(toks, i):
    """Index of the bracket closing the one at i."""
    pairs = {"(": ")", "[": "]", "{": "}"}
    o, c = toks[i].text, pairs[toks[i].text]
    depth = 0
    for j in range(i, len(toks)):
        if toks[j].text == o:
            depth += 1
        elif toks[j].text == c:
            depth -= 1
            if depth == 0:
                return j
    return len(toks) - 1


def mark_skips(toks):
    """static_assert, attributes and alignas; template brackets."""
    template_names = {"static_cast", "reinterpret_cast", "const_cast", "dynamic_cast"}
    for i, t in enumerate(toks):
        if t.text in ("static_assert", "__attribute__", "alignas", "offsetof", "asm", "__asm__") and \
                i + 1 < len(toks) and toks[i + 1].text == "(":
            for k in range(i, match_close(toks, i + 1) + 1):
                toks[k].skip = True
        if t.text == "template":
            # The name declared after the template header is a template name.
            j = template_bracket(toks, i + 1)
            last = None
            for k in range(j + 1, min(len(toks), j + 40)):
                if toks[k].text in ("(", "{", ";", "<"):
                    break
                if toks[k].kind == "id":
                    last = toks[k].text
            if last:
                template_names.add(last)
    # A macro used only inside static_asserts (or inside other such macros)
    # is part of them: an argument counter, say.
    names = {}
    for i, t in enumerate(toks):
        if t.kind == "id":
            names.setdefault(t.text, []).append(i)
    define_names = define_names_of(toks)
    assert_only = set()
    changed = True
    while changed:
        changed = False
        for d, name in define_names.items():
            if d in assert_only:
                continue
            uses = [i for i in names.get(name, []) if toks[i].define != d]
            if uses and all(toks[i].skip or toks[i].define in assert_only for i in uses):
                assert_only.add(d)
                changed = True
    for t in toks:
        if t.define in assert_only:
            t.skip = True
    for i, t in enumerate(toks):
        if t.text == "template" or (t.kind == "id" and t.text in template_names):
            if i + 1 < len(toks) and toks[i + 1].text == "<":
                j = template_bracket(toks, i + 1)
                toks[i + 1].skip = True
                toks[j].skip = True


def define_names_of(toks):
    """The name of each #define, by index (lex() keeps it as Tok.macro)."""
    return {t.define: t.macro for t in toks if t.define >= 0 and t.macro}


def template_bracket(toks, i):
    """Index of the '>' closing the template bracket opening at i."""
    depth = 0
    for j in range(i, len(toks)):
        if toks[j].text == "<":
            depth += 1
        elif toks[j].text == ">":
            depth -= 1
            if depth == 0:
                return j
        elif toks[j].text == ">>":
            depth -= 2
            if depth <= 0:
                return j
        elif toks[j].text in (";", "{"):
            return j
    return i


# ---------------------------------------------------------------- code structure


@dataclass
class Stmt:
    kind: str          # call, assign, decl, expr, block, if, for, while, do, return, jump
    first: int         # token range, inclusive
    last: int
    block: int         # id of the compound block it stands in, or -1 for a lone body


@dataclass
class Code:
    stmts: list = field(default_factory=list)
    conds: list = field(default_factory=list)     # (first, last) token ranges
    code_tokens: set = field(default_factory=set)


class Parser:
    def __init__(self, toks):
        self.t = toks
        self.code = Code()
        self.blocks = 0

    def tx(self, i):
        return self.t[i].text if i < len(self.t) else ""

    def run(self):
        i = 0
        while i < len(self.t):
            tok = self.t[i]
            if tok.text == "{" and tok.define < 0 and self.is_function_body(i):
                i = self.compound(i) + 1
            else:
                i += 1
        return self.code

    def is_function_body(self, i):
        j = i - 1
        while j >= 0 and self.t[j].text in ("const", "noexcept", "override"):
            j -= 1
        return j >= 0 and self.t[j].text == ")" and not self.t[j].skip

    def compound(self, i):
        """Parses the block opening at i; gives the index of its '}'."""
        block = self.blocks
        self.blocks += 1
        end = match_close(self.t, i)
        self.code.code_tokens.update(range(i, end + 1))
        j = i + 1
        while j < end:
            j = self.statement(j, block) + 1
        return end

    def statement(self, i, block):
        """Parses the statement starting at i; gives the index of its last token."""
        t = self.tx(i)
        if t == "{":
            end = self.compound(i)
            self.code.stmts.append(Stmt("block", i, end, block))
            return end
        if t == ";":
            return i
        if t in ("if", "while", "switch") and self.tx(i + 1) == "(":
            close = match_close(self.t, i + 1)
            if close > i + 2:
                self.code.conds.append((i + 2, close - 1))
            body_end = self.statement(close + 1, -1)
            if t == "if" and self.tx(body_end + 1) == "else":
                body_end = self.statement(body_end + 2, -1)
            self.code.stmts.append(Stmt(t, i, body_end, block))
            return body_end
        if t == "for" and self.tx(i + 1) == "(":
            close = match_close(self.t, i + 1)
            semis = [k for k in range(i + 2, close) if self.tx(k) == ";" and self.depth(i + 2, k) == 0]
            if len(semis) == 2 and semis[1] > semis[0] + 1:
                self.code.conds.append((semis[0] + 1, semis[1] - 1))
            body_end = self.statement(close + 1, -1)
            self.code.stmts.append(Stmt("for", i, body_end, block))
            return body_end
        if t == "do":
            body_end = self.statement(i + 1, -1)
            # while ( cond ) ;
            close = match_close(self.t, body_end + 2)
            self.code.conds.append((body_end + 3, close - 1))
            self.code.stmts.append(Stmt("do", i, close + 1, block))
            return close + 1
        # An expression or declaration statement: up to ';' at depth 0.
        j = i
        while j < len(self.t) and self.tx(j) != ";":
            if self.tx(j) in ("(", "[", "{"):
                j = match_close(self.t, j)
            j += 1
        kind = self.classify(i, j)
        self.code.stmts.append(Stmt(kind, i, j, block))
        return j

    def depth(self, a, b):
        d = 0
        for k in range(a, b):
            if self.tx(k) in ("(", "[", "{"):
                d += 1
            elif self.tx(k) in (")", "]", "}"):
                d -= 1
        return d

    def classify(self, i, semi):
        t = self.tx(i)
        if t == "return":
            return "return"
        if t in ("break", "continue", "goto", "case", "default"):
            return "jump"
        toks = self.t
        # Declarations: a type word first, or two names in a row, or a name,
        # stars or ampersands, and a name.
        if t in TYPE_WORDS:
            return "decl"
        k = i
        while k < semi and (toks[k].kind == "id" or toks[k].text == "::"):
            k += 1
        names = [x for x in range(i, k) if toks[x].kind == "id"]
        if len(names) >= 2:
            return "decl"
        if names and k < semi and toks[k].text in ("*", "&"):
            m = k
            while m < semi and toks[m].text in ("*", "&", "const", "volatile"):
                m += 1
            if m < semi and toks[m].kind == "id" and m + 1 <= semi and \
                    toks[m + 1].text in ("=", ";", "[", ",", "("):
                return "decl"
        # Assignment at depth 0, or an increment standing alone.
        d = 0
        for x in range(i, semi):
            s = toks[x].text
            if s in ("(", "[", "{"):
                d += 1
            elif s in (")", "]", "}"):
                d -= 1
            elif d == 0 and s in ASSIGN_OPS:
                return "assign"
        if t in ("++", "--") or (semi - 1 > i and toks[semi - 1].text in ("++", "--")):
            return "assign"
        # A call: a name chain, then '(' closing right before ';'.
        if toks[i].kind == "id":
            x = i
            while x < semi and (toks[x].kind == "id" or toks[x].text in (".", "->", "::")):
                x += 1
            if x < semi and toks[x].text == "(" and match_close(toks, x) == semi - 1 and \
                    toks[x - 1].kind == "id" and toks[x - 1].text not in KEYWORDS:
                return "call"
        return "expr"


# ---------------------------------------------------------------- C++ operators

REL_NEGATE = {"==": "!=", "!=": "==", "<": ">=", ">=": "<", ">": "<=", "<=": ">"}
BOUND_SHIFT = {"<": "<=", "<=": "<", ">": ">=", ">=": ">"}


def number_value(text):
    body = text.rstrip("uUlL").replace("'", "")
    return int(body, 16) if body[:2].lower() == "0x" else int(body, 10)


def number_text(value, like):
    suffix = like[len(like.rstrip("uUlL")):]
    if like[:2].lower() == "0x":
        digits = len(like.rstrip("uUlL")) - 2
        return ("-" if value < 0 else "") + "0x%0*X" % (digits, abs(value)) + suffix
    return str(value) + suffix


def cpp_mutants(path, text):
    toks, defines = lex(text)
    mark_skips(toks)
    code = Parser(toks).run()
    out = []

    def add(op, a, b, repl):
        out.append(Mutant(path, 0, op, a, b, repl))

    def span(first, last):
        return toks[first].start, toks[last].end

    # Comparison and equality flipped, bounds moved by one.
    for t in toks:
        if t.skip or t.kind != "punct":
            continue
        if t.text in ("==", "!="):
            add("equality_flip", t.start, t.end, REL_NEGATE[t.text])
        elif t.text in BOUND_SHIFT:
            add("comparison_flip", t.start, t.end, REL_NEGATE[t.text])
            add("bound_by_one", t.start, t.end, BOUND_SHIFT[t.text])

    # Constants: 0, plus and minus one, a neighbour in the same table.
    neighbours = table_neighbours(toks)
    for i, t in enumerate(toks):
        if t.skip or t.kind != "num":
            continue
        v = number_value(t.text)
        candidates = [0, v + 1] + ([v - 1] if v > 0 else [])
        for c in candidates:
            if c != v:
                add("constant_zero" if c == 0 else "constant_by_one", t.start, t.end, number_text(c, t.text))
        for c in neighbours.get(i, ()):
            if c != v and c != 0 and abs(c - v) != 1:
                add("constant_neighbour", t.start, t.end, number_text(c, t.text))

    # Statements: calls and assignments deleted, neighbouring calls swapped.
    by_block = {}
    for s in code.stmts:
        if s.kind in ("call", "assign"):
            a, b = span(s.first, s.last)
            add("call_delete" if s.kind == "call" else "assign_delete", a, b, "(void)0;")
        if s.block >= 0:
            by_block.setdefault(s.block, []).append(s)
    for stmts in by_block.values():
        stmts.sort(key=lambda s: s.first)
        for x, y in zip(stmts, stmts[1:]):
            if x.kind == "call" and y.kind == "call" and x.last + 1 == y.first:
                xa, xb = span(x.first, x.last)
                ya, yb = span(y.first, y.last)
                if text[xa:xb] != text[ya:yb]:
                    add("calls_swapped", xa, yb, text[ya:yb] + text[xb:ya] + text[xa:xb])

    # Two neighbouring arguments of a call swapped.
    for i, t in enumerate(toks):
        if i not in code.code_tokens or t.skip or t.kind != "id" or t.text in KEYWORDS or t.text in TYPE_WORDS:
            continue
        if i + 1 >= len(toks) or toks[i + 1].text != "(":
            continue
        close = match_close(toks, i + 1)
        args, start, d = [], i + 2, 0
        for k in range(i + 2, close):
            s = toks[k].text
            if s in ("(", "[", "{"):
                d += 1
            elif s in (")", "]", "}"):
                d -= 1
            elif s == "," and d == 0:
                args.append((start, k - 1))
                start = k + 1
        if start <= close - 1:
            args.append((start, close - 1))
        for (a1, b1), (a2, b2) in zip(args, args[1:]):
            if a1 > b1 or a2 > b2:
                continue
            xa, xb = span(a1, b1)
            ya, yb = span(a2, b2)
            if text[xa:xb] != text[ya:yb]:
                add("args_swapped", xa, yb, text[ya:yb] + text[xb:ya] + text[xa:xb])

    # Conditions forced true or false: if, while, for, and the ternary's.
    conds = list(code.conds)
    for i, t in enumerate(toks):
        if t.text == "?" and i in code.code_tokens and not t.skip:
            conds.append((ternary_start(toks, i), i - 1))
    for first, last in conds:
        if first > last or any(toks[k].skip for k in range(first, last + 1)):
            continue
        a, b = span(first, last)
        add("condition_true", a, b, "true")
        add("condition_false", a, b, "false")

    return _finish(path, text, out)


def ternary_start(toks, q):
    d = 0
    k = q - 1
    while k >= 0:
        s = toks[k].text
        if s in (")", "]"):
            d += 1
        elif s in ("(", "["):
            if d == 0:
                break
            d -= 1
        elif d == 0 and (s in (",", ";", "{", "}", "?", ":", "return") or s in ASSIGN_OPS):
            break
        k -= 1
    return k + 1


def table_neighbours(toks):
    """For each constant of a table, the values next to it in that table.

    A table is a brace list of constants ({0, 1, 2}), or the rows of a brace
    initialiser or of a #define body: there the constants in the same place
    of their row (the same argument of S(...), the same field of a record)
    make a column, and a neighbour is the next distinct value up or down
    the column.
    """
    result = {}
    # Flat lists: a brace or paren group whose items are all single constants.
    stack = []
    groups = {}  # open index -> list of (item index) items
    for i, t in enumerate(toks):
        if t.text in ("{", "("):
            stack.append(i)
            groups[i] = [[]]
        elif t.text in ("}", ")") and stack:
            o = stack.pop()
            items = [x for x in groups[o] if x]
            if t.text == "}" and len(items) >= 3 and all(len(x) == 1 and toks[x[0]].kind == "num" for x in items):
                vals = [number_value(toks[x[0]].text) for x in items]
                for k, x in enumerate(items):
                    near = set()
                    for dk in (-1, 1):
                        kk = k + dk
                        while 0 <= kk < len(vals) and vals[kk] == vals[k]:
                            kk += dk
                        if 0 <= kk < len(vals):
                            near.add(vals[kk])
                    result.setdefault(x[0], set()).update(near)
        elif t.text == "," and stack:
            groups[stack[-1]].append([])
        elif stack:
            groups[stack[-1]][-1].append(i)
    # Columns: the place of a constant is its table (the outermost brace
    # initialiser, or the #define), and the path of argument indexes from it.
    columns = {}
    path = []  # (open index, argument number)
    outer = None
    for i, t in enumerate(toks):
        if t.text in ("{", "("):
            if not path:
                prev = toks[i - 1].text if i else ""
                outer = ("define", t.define) if t.define >= 0 else (
                    ("init", i) if t.text == "{" and prev in ("=", "]", ")") else None)
                if t.define < 0 and t.text == "{" and prev not in ("=",):
                    outer = None
            path.append([i, 0])
        elif t.text in ("}", ")"):
            if path:
                path.pop()
        elif t.text == "," and path:
            path[-1][1] += 1
        elif t.kind == "num" and path and outer is not None and not t.skip:
            if outer[0] == "define" and t.define != outer[1]:
                continue
            key = (outer, len(path), path[-1][1], toks[path[-1][0] - 1].text if path[-1][0] else "")
            columns.setdefault(key, []).append(i)
        if not path:
            outer = None
    for key, idx in columns.items():
        if len(idx) < 3:
            continue
        vals = [number_value(toks[i].text) for i in idx]
        order = sorted(set(vals))
        for i, v in zip(idx, vals):
            k = order.index(v)
            near = set()
            if k > 0:
                near.add(order[k - 1])
            if k + 1 < len(order):
                near.add(order[k + 1])
            result.setdefault(i, set()).update(near)
    return result


# ---------------------------------------------------------------- assembly

ARM_REGS = ["r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10", "r11", "r12", "sp", "lr", "pc"]
X86_REGS = ["%eax", "%edx", "%ecx", "%ebx", "%esi", "%edi", "%ebp", "%esp"]


def asm_mutants(path, text):
    """Instructions deleted, a register replaced by its neighbour, constants
    and service numbers moved (svc N: 0, N+1, N-1)."""
    out = []
    pos = 0
    in_define = False
    for raw in text.splitlines(keepends=True):
        line_start = pos
        pos += len(raw)
        line = raw.rstrip("\n")
        stripped = line.strip()
        starts_define = stripped.startswith("#define")
        continued = line.rstrip().endswith("\\")
        in_define = (in_define or starts_define) and continued
        if starts_define:
            # The macro's name and parameters come first.
            m = re.match(r"\s*#define\s+\w+(\([^)]*\))?", line)
            seg_base = m.end()
        elif stripped.startswith("#") or not stripped:
            continue
        else:
            seg_base = 0
        # Strip comments (@ to the end of the line in ARM, // after cpp).
        cut = len(line.rstrip("\\").rstrip()) if continued else len(line)
        for marker in ("@", "//"):
            k = line.find(marker, seg_base)
            if 0 <= k < cut:
                cut = k
        offset = seg_base
        for seg in line[seg_base:cut].split(";"):
            seg_start = offset
            offset += len(seg) + 1
            m = re.match(r"(\s*(?:[\w.$]+:\s*)?)(\S.*?)?\s*$", seg)
            if not m or not m.group(2):
                continue
            insn = m.group(2)
            if insn.startswith(".") or insn.startswith("#"):
                continue
            a = line_start + seg_start + len(m.group(1))
            b = a + len(insn)
            out.append(Mutant(path, 0, "instruction_delete", a, b, ""))
            parts = re.match(r"(\w+)\s+(.*)$", insn)
            if not parts:
                continue
            ops_at = a + parts.start(2)
            operands = parts.group(2)
            for rm in re.finditer(r"%\w+|\b(?:r1[0-2]|r[0-9]|sp|lr|pc)\b", operands):
                regs = X86_REGS if rm.group(0).startswith("%") else ARM_REGS
                if rm.group(0) not in regs:
                    continue
                k = regs.index(rm.group(0))
                for kk in (k - 1, k + 1):
                    if 0 <= kk < len(regs):
                        out.append(Mutant(path, 0, "register_replaced", ops_at + rm.start(), ops_at + rm.end(), regs[kk]))
            for nm in re.finditer(r"(?<![\w%])(0x[0-9a-fA-F]+|\d+)(?![\w])", operands):
                v = int(nm.group(0), 0)
                for c in ([0] if v else []) + [v + 1] + ([v - 1] if v > 0 else []):
                    out.append(Mutant(path, 0, "constant_zero" if c == 0 else "constant_by_one",
                                      ops_at + nm.start(), ops_at + nm.end(), str(c)))
            if parts.group(1) == "svc" and re.fullmatch(r"[A-Za-z_]\w*", operands.strip()):
                s = ops_at + operands.index(operands.strip())
                e = s + len(operands.strip())
                name = operands.strip()
                out.append(Mutant(path, 0, "constant_zero", s, e, "0"))
                out.append(Mutant(path, 0, "constant_by_one", s, e, f"({name}+1)"))
                out.append(Mutant(path, 0, "constant_by_one", s, e, f"({name}-1)"))
    return _finish(path, text, out)


def mutants_of(path, text):
    if path.endswith(".S"):
        return asm_mutants(path, text)
    return cpp_mutants(path, text)
