"""Tokens in messages, quoted as documented, built here character by
character without the compiled code."""

import unicodedata

import regex


def quote_as_documented(token):
    """The quoted form built character by character from the quoting rule:
    the fixed escapes, then \\u{hex} for Grapheme_Extend and non-printable
    characters (categories Cc Cf Cs Co Cn Zl Zp Zs, the space excepted)."""
    fixed = {"\x00": "\\0", "\t": "\\t", "\n": "\\n", "\r": "\\r", "\\": "\\\\", '"': '\\"'}
    hidden = {"Cc", "Cf", "Cs", "Co", "Cn", "Zl", "Zp", "Zs"}
    out = []
    for ch in token:
        if ch in fixed:
            out.append(fixed[ch])
        elif regex.match(r"\p{Grapheme_Extend}", ch) or (
                ch != " " and unicodedata.category(ch) in hidden):
            out.append("\\u{%x}" % ord(ch))
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


def long_token(head, length):
    """head, then a vertical tab, a quote, a backslash and e with a combining
    acute accent, repeated up to `length` characters."""
    body = "\x0b\"\\e\u0301"
    token = head + body * (length // len(body) + 1)
    return token[:length]
