#!/usr/bin/env python3
"""Build steps of the web image (the image's sources compiled for wasm32).

  web-image.py texts SOURCE OUTPUT
      Copies an image source or header with its 8-bit texts in code page
      1251: every character outside ASCII in a plain string or character
      literal becomes octal escapes of its cp1251 bytes, as g++ makes them
      with -fexec-charset=CP1251 (clang has no such option). Comments and
      prefixed literals (u8"", u"", U"", L"") stay as written. Inside asm
      statements the symbol types ", %object" and ", %function" are spelled
      with '@', the only spelling of the wasm assembler. A #line directive
      keeps diagnostics on the original file and line.

  web-image.py image OBJECT RENAMED TABLE --entry NAME
      OBJECT is the whole image as one relocatable wasm object. RENAMED is
      the same object with every data segment named "korvi_image", so that
      the linker lays the image's data out as one block (between
      __start_korvi_image and __stop_korvi_image) as the loader places the
      image in one block. TABLE is C++ source of the image's symbols: every
      function it defines, with its address (a table index), its parameter
      count and a call with 32-bit words, and every data object with its
      address and size. NAME is the function the loader calls as "main".
      The object is refused when it has global constructors, thread-local
      data, an undefined symbol the firmware does not provide, or a local
      function whose address it takes (the firmware could be handed it, and
      the table could not name it).
"""
import os
import re
import sys

# ---------------------------------------------------------------- texts

PREFIXES = {"u8", "u", "U", "L"}
RAW_PREFIXES = {"R", "u8R", "uR", "UR", "LR"}
ASM_TYPE = re.compile(r"(,\s*)%(object|function)\b")


class Failure(Exception):
    pass


def literal_end(src, start, quote, line_of):
    """Index just past the literal that starts with the quote at `start`."""
    i = start + 1
    while i < len(src):
        c = src[i]
        if c == "\\":
            i += 2
            continue
        if c == quote:
            return i + 1
        if c == "\n":
            break
        i += 1
    raise Failure(f"line {line_of(start)}: unterminated literal")


def cp1251_escapes(body, line):
    out = []
    for ch in body:
        if ord(ch) < 0x80:
            out.append(ch)
            continue
        try:
            encoded = ch.encode("cp1251")
        except UnicodeEncodeError:
            raise Failure(f"line {line}: {ch!r} has no code in cp1251")
        out.extend("\\%03o" % b for b in encoded)
    return "".join(out)


def convert_texts(src):
    def line_of(pos):
        return src.count("\n", 0, pos) + 1

    out = []
    i, n = 0, len(src)
    asm_depth = None  # paren depth inside asm( ... ), or None
    depth = 0
    pending_asm = False
    while i < n:
        c = src[i]
        if src.startswith("//", i):
            j = src.find("\n", i)
            j = n if j < 0 else j
            out.append(src[i:j])
            i = j
        elif src.startswith("/*", i):
            j = src.find("*/", i + 2)
            if j < 0:
                raise Failure(f"line {line_of(i)}: unterminated comment")
            out.append(src[i:j + 2])
            i = j + 2
        elif c.isalpha() or c == "_":
            j = i
            while j < n and (src[j].isalnum() or src[j] == "_"):
                j += 1
            word = src[i:j]
            if j < n and src[j] in "\"'" and word in RAW_PREFIXES:
                raise Failure(f"line {line_of(i)}: raw literals are not converted")
            if j < n and src[j] in "\"'" and word in PREFIXES:
                end = literal_end(src, j, src[j], line_of)
                out.append(src[i:end])
                i = end
                continue
            pending_asm = word in ("asm", "__asm__", "__asm")
            out.append(word)
            i = j
            continue
        elif c.isdigit() or (c == "." and i + 1 < n and src[i + 1].isdigit()):
            # A pp-number, digit separators (1'000) and exponents included.
            j = i + 1
            while j < n and (src[j].isalnum() or src[j] in "_.'" or
                             (src[j] in "+-" and src[j - 1] in "eEpP")):
                j += 1
            out.append(src[i:j])
            i = j
        elif c in "\"'":
            end = literal_end(src, i, c, line_of)
            body = cp1251_escapes(src[i + 1:end - 1], line_of(i))
            if asm_depth is not None:
                body = ASM_TYPE.sub(r"\1@\2", body)
            out.append(c + body + c)
            i = end
        else:
            if c == "(":
                depth += 1
                if pending_asm and asm_depth is None:
                    asm_depth = depth
            elif c == ")":
                if asm_depth == depth:
                    asm_depth = None
                depth -= 1
            if not c.isspace():
                pending_asm = False
            out.append(c)
            i += 1
    return "".join(out)


def texts(source, output):
    with open(source, encoding="utf-8") as f:
        src = f.read()
    try:
        converted = convert_texts(src)
    except Failure as e:
        raise SystemExit(f"{source}: {e}")
    path = source.replace("\\", "/")
    write(output, f'#line 1 "{path}"\n{converted}'.encode("ascii"))


# ---------------------------------------------------------------- wasm objects

SEG_STRINGS, SEG_TLS = 1, 2
SYM_LOCAL, SYM_UNDEFINED, SYM_EXPLICIT_NAME = 0x2, 0x10, 0x40
SYM_FUNCTION, SYM_DATA, SYM_GLOBAL, SYM_SECTION, SYM_TAG, SYM_TABLE = range(6)
SUB_SEGMENT_INFO, SUB_INIT_FUNCS, SUB_SYMBOL_TABLE = 5, 6, 8
TABLE_INDEX_RELOCS = {1, 2, 12, 18, 19, 24}
RELOCS_WITH_ADDEND = {3, 4, 5, 8, 9, 11, 14, 15, 16, 17, 21, 22, 23, 25}
VALTYPES = {0x7F: "uint32_t", 0x7E: "uint64_t", 0x7D: "float", 0x7C: "double"}

# What the firmware side of the web build provides to the image.
PROVIDED = {
    (SYM_FUNCTION, "korvi_web_service"),
    (SYM_FUNCTION, "korvi_web_hand_over"),
    (SYM_DATA, "__start_korvi_image"),
    (SYM_DATA, "__stop_korvi_image"),
    (SYM_GLOBAL, "__stack_pointer"),
    (SYM_TABLE, "__indirect_function_table"),
}


class Reader:
    def __init__(self, data, pos=0):
        self.data, self.pos = data, pos

    def byte(self):
        b = self.data[self.pos]
        self.pos += 1
        return b

    def leb(self, signed=False):
        result = shift = 0
        while True:
            b = self.byte()
            result |= (b & 0x7F) << shift
            shift += 7
            if b < 0x80:
                return result - (1 << shift) if signed and b & 0x40 else result

    def uleb(self):
        return self.leb()

    def sleb(self):
        return self.leb(signed=True)

    def name(self):
        length = self.uleb()
        text = self.data[self.pos:self.pos + length].decode("utf-8")
        self.pos += length
        return text

    def limits(self):
        flags = self.uleb()
        self.uleb()
        if flags & 1:
            self.uleb()


def uleb(value):
    out = bytearray()
    while True:
        b = value & 0x7F
        value >>= 7
        out.append(b | 0x80 if value else b)
        if not value:
            return bytes(out)


def name_bytes(text):
    raw = text.encode("utf-8")
    return uleb(len(raw)) + raw


class WasmObject:
    def __init__(self, data):
        if data[:8] != b"\0asm\1\0\0\0":
            raise Failure("not a wasm object")
        self.data = data
        self.sections = []  # (id, start of content, end of content)
        r = Reader(data, 8)
        while r.pos < len(data):
            sid = r.byte()
            size = r.uleb()
            self.sections.append((sid, r.pos, r.pos + size))
            r.pos += size
        self.types, self.function_types = [], []
        self.imports = {SYM_FUNCTION: [], SYM_GLOBAL: [], SYM_TAG: [], SYM_TABLE: []}
        self.symbols, self.segments, self.init_funcs, self.table_relocs = [], [], 0, []
        for sid, start, end in self.sections:
            r = Reader(data, start)
            if sid == 1:
                for _ in range(r.uleb()):
                    if r.byte() != 0x60:
                        raise Failure("unknown type form")
                    params = [r.byte() for _ in range(r.uleb())]
                    results = [r.byte() for _ in range(r.uleb())]
                    self.types.append((params, results))
            elif sid == 2:
                for _ in range(r.uleb()):
                    r.name()
                    field = r.name()
                    kind = r.byte()
                    if kind == 0:
                        r.uleb()
                        self.imports[SYM_FUNCTION].append(field)
                    elif kind == 1:
                        r.byte()
                        r.limits()
                        self.imports[SYM_TABLE].append(field)
                    elif kind == 2:
                        r.limits()
                    elif kind == 3:
                        r.byte()
                        r.byte()
                        self.imports[SYM_GLOBAL].append(field)
                    elif kind == 4:
                        r.byte()
                        r.uleb()
                        self.imports[SYM_TAG].append(field)
            elif sid == 3:
                self.function_types = [r.uleb() for _ in range(r.uleb())]
            elif sid == 0:
                custom = r.name()
                if custom == "linking":
                    self.read_linking(r, end)
                elif custom.startswith("reloc."):
                    self.read_relocs(r)

    def read_linking(self, r, end):
        if r.uleb() != 2:
            raise Failure("unknown linking version")
        while r.pos < end:
            kind = r.byte()
            size = r.uleb()
            sub_end = r.pos + size
            if kind == SUB_SEGMENT_INFO:
                for _ in range(r.uleb()):
                    name = r.name()
                    align = r.uleb()
                    flags = r.uleb()
                    self.segments.append((name, align, flags))
            elif kind == SUB_INIT_FUNCS:
                self.init_funcs = r.uleb()
            elif kind == SUB_SYMBOL_TABLE:
                for _ in range(r.uleb()):
                    self.symbols.append(self.read_symbol(r))
            r.pos = sub_end

    def read_symbol(self, r):
        kind = r.byte()
        flags = r.uleb()
        sym = {"kind": kind, "flags": flags, "name": None}
        undefined = flags & SYM_UNDEFINED
        if kind in (SYM_FUNCTION, SYM_GLOBAL, SYM_TAG, SYM_TABLE):
            sym["index"] = r.uleb()
            if not undefined or flags & SYM_EXPLICIT_NAME:
                sym["name"] = r.name()
            else:
                sym["name"] = self.imports[kind][sym["index"]]
        elif kind == SYM_DATA:
            sym["name"] = r.name()
            if not undefined:
                sym["segment"] = r.uleb()
                sym["offset"] = r.uleb()
                sym["size"] = r.uleb()
        elif kind == SYM_SECTION:
            sym["index"] = r.uleb()
        else:
            raise Failure(f"unknown symbol kind {kind}")
        return sym

    def read_relocs(self, r):
        r.uleb()  # the section they apply to
        for _ in range(r.uleb()):
            kind = r.byte()
            r.uleb()
            index = r.uleb()
            if kind in RELOCS_WITH_ADDEND:
                r.sleb()
            if kind in TABLE_INDEX_RELOCS:
                self.table_relocs.append(index)

    def signature(self, sym):
        defined = sym["index"] - len(self.imports[SYM_FUNCTION])
        return self.types[self.function_types[defined]]

    def renamed(self, segment_name):
        """The object with every data segment called segment_name."""
        out = bytearray(self.data[:8])
        for sid, start, end in self.sections:
            body = self.data[start:end]
            if sid == 0 and Reader(self.data, start).name() == "linking":
                body = self.renamed_linking(body, segment_name)
            out += bytes([sid]) + uleb(len(body)) + body
        return bytes(out)

    def renamed_linking(self, body, segment_name):
        r = Reader(body)
        r.name()
        r.uleb()
        out = bytearray(body[:r.pos])
        while r.pos < len(body):
            kind = r.byte()
            size = r.uleb()
            sub = body[r.pos:r.pos + size]
            r.pos += size
            if kind == SUB_SEGMENT_INFO:
                sub = bytearray(uleb(len(self.segments)))
                for _, align, flags in self.segments:
                    sub += name_bytes(segment_name) + uleb(align) + uleb(flags & ~SEG_STRINGS)
            out += bytes([kind]) + uleb(len(sub)) + bytes(sub)
        return bytes(out)


def check_image(obj):
    problems = []
    if obj.init_funcs:
        problems.append("the image has global constructors")
    for name, _, flags in obj.segments:
        if flags & SEG_TLS or name.startswith((".tdata", ".tbss")):
            problems.append(f"the image has thread-local data ({name})")
    for sym in obj.symbols:
        if sym["flags"] & SYM_UNDEFINED and (sym["kind"], sym["name"]) not in PROVIDED:
            problems.append(f"the image uses {sym['name']}, which neither the image nor the firmware provides")
    for index in sorted(set(obj.table_relocs)):
        sym = obj.symbols[index]
        if sym["kind"] == SYM_FUNCTION and sym["flags"] & SYM_LOCAL and not sym["flags"] & SYM_UNDEFINED:
            problems.append(f"the image takes the address of its local function {sym['name']}")
    return problems


def table_source(obj, entry):
    decls, calls, functions, objects = [], [], [], []
    public = [s for s in obj.symbols
              if s["kind"] in (SYM_FUNCTION, SYM_DATA) and s["name"] and s["name"] != "__stack_pointer"
              and not s["flags"] & (SYM_LOCAL | SYM_UNDEFINED)]
    for sym in sorted(public, key=lambda s: s["name"]):
        name = sym["name"]
        shown = "main" if name == entry else name
        if sym["kind"] == SYM_DATA:
            decls.append(f"extern char {name}[];")
            objects.append(f'    {{"{shown}", {name}, {sym["size"]}u}},')
            continue
        params, results = obj.signature(sym)
        if len(results) > 1:
            raise Failure(f"{name} returns more than one value")
        result = VALTYPES[results[0]] if results else "void"
        decls.append(f"{result} {name}({', '.join(VALTYPES[p] for p in params) or 'void'});")
        words = all(p == 0x7F for p in params) and result in ("void", "uint32_t")
        if words:
            n = len(calls)
            args = ", ".join(f"a[{i}]" for i in range(len(params)))
            unused = "" if params else " (void)a;"
            body = f"return {name}({args});" if result != "void" else f"{name}({args}); return 0;"
            calls.append(f"uint32_t call_{n}(const uint32_t* a) {{{unused} {body} }}")
            call = f"&call_{n}"
        else:
            call = "nullptr"  # takes or gives something other than 32-bit words
        functions.append(f'    {{"{shown}", reinterpret_cast<void (*)()>(&{name}), {len(params)}, {call}}},')
    return "\n".join([
        "// Generated by cmake/web-image.py from the web image: every function and",
        "// data object it defines. Declared with the types of the compiled code",
        "// (32-bit words), which is all the phone passes.",
        "#include <cstdint>",
        "",
        '#include "phone/web_image.h"',
        "",
        'extern "C" {',
        *decls,
        "}",
        "",
        "namespace {",
        *calls,
        "}  // namespace",
        "",
        "namespace korvi {",
        "const WebImageFunction kWebImageFunctions[] = {",
        *functions,
        "};",
        "const unsigned kWebImageFunctionCount = sizeof kWebImageFunctions / sizeof kWebImageFunctions[0];",
        "const WebImageObject kWebImageObjects[] = {",
        *objects,
        "};",
        "const unsigned kWebImageObjectCount = sizeof kWebImageObjects / sizeof kWebImageObjects[0];",
        "}  // namespace korvi",
        "",
    ])


def image(object_path, renamed_path, table_path, entry):
    with open(object_path, "rb") as f:
        data = f.read()
    try:
        obj = WasmObject(data)
        problems = check_image(obj)
        if problems:
            raise Failure("\n  ".join(problems))
        if not any(s["name"] == entry and s["kind"] == SYM_FUNCTION for s in obj.symbols):
            raise Failure(f"the image defines no {entry}")
        source = table_source(obj, entry)
        renamed = obj.renamed("korvi_image")
    except (Failure, IndexError, KeyError, UnicodeDecodeError) as e:
        raise SystemExit(f"{object_path}: {e}")
    write(renamed_path, renamed)
    write(table_path, source.encode("utf-8"))


def write(path, data):
    # A temporary file, then a rename: a failed step leaves no half file.
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def main(argv):
    if len(argv) == 4 and argv[1] == "texts":
        texts(argv[2], argv[3])
    elif len(argv) == 7 and argv[1] == "image" and argv[5] == "--entry":
        image(argv[2], argv[3], argv[4], argv[6])
    else:
        raise SystemExit("usage: web-image.py texts SOURCE OUTPUT\n"
                         "       web-image.py image OBJECT RENAMED TABLE --entry NAME")


if __name__ == "__main__":
    main(sys.argv)
