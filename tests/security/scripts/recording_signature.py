#!/usr/bin/env python3
"""Reference arithmetic of the recording signature, written independently in Python.

GF(2^15) = GF(2)[t]/(t^15 + t + 1) products are carry-less multiplications reduced by the polynomial
(the tables used for speed are checked against them); GF(2^255) = GF(2^15)[x]/(x^17 + x^3 + 1);
the curve y^2 + xy = x^3 + b; Nyberg-Rueppel signing and verification.

Reads one command per line on standard input and prints one answer line per command:
  gf15mul A B            -> product (hex)
  gf15inv A              -> inverse (hex)
  fmul X Y / fsqr X / finv X   (elements as 17 comma-separated hex coefficients, x^0 first)
  padd P Q / pdbl P      (points as "X;Y", or "inf")
  pmul K                 -> K x G (K hex)
  oncurve P              -> 1 when P satisfies the curve equation with G's b, else 0
  sign D K M             -> "r:s" in hex (D, K, M hex), the text the program writes
  verify PX;PY R S M     -> 1 when (R, S) verifies for message M and public key P, else 0
"""
import sys

POLY = 0x8003
ORDER = 0x1026DD85081B82314691CED9BBEC30547840E4BF72D8B5E0D258442BBCD31
GX = [0x38CC, 0x052F, 0x2510, 0x45AA, 0x1B89, 0x4468, 0x4882, 0x0D67, 0x4FEB, 0x55CE, 0x0025, 0x4CB7,
      0x0CC2, 0x59DC, 0x289E, 0x65E3, 0x56FD]
GY = [0x31A7, 0x65F2, 0x18C4, 0x3412, 0x7388, 0x54C1, 0x539B, 0x4A02, 0x4D07, 0x12D6, 0x7911, 0x3B5E,
      0x4F0E, 0x216F, 0x2BF2, 0x1974, 0x20DA]


def clmul15(a, b):
    result = 0
    for i in range(15):
        if (b >> i) & 1:
            result ^= a << i
    for bit in range(28, 14, -1):
        if (result >> bit) & 1:
            result ^= POLY << (bit - 15)
    return result


EXP = [1] * 32768
for i in range(1, 32768):
    EXP[i] = clmul15(EXP[i - 1], 2)
LOG = [0] * 32768
for i in range(32767):
    LOG[EXP[i]] = i


def gmul(a, b):
    if a == 0 or b == 0:
        return 0
    return EXP[(LOG[a] + LOG[b]) % 32767]


def ginv(a):
    return EXP[(32767 - LOG[a]) % 32767]


def trim(p):
    p = list(p)
    while p and p[-1] == 0:
        p.pop()
    return p


def fadd(a, b):
    n = max(len(a), len(b))
    return trim([(a[i] if i < len(a) else 0) ^ (b[i] if i < len(b) else 0) for i in range(n)])


def freduce(c):
    c = list(c)
    for d in range(len(c) - 1, 16, -1):
        v = c[d]
        if v:
            c[d] = 0
            c[d - 17] ^= v
            c[d - 14] ^= v
    return trim(c[:17])


def fmul(a, b):
    if not a or not b:
        return []
    c = [0] * (len(a) + len(b) - 1)
    for i, x in enumerate(a):
        for j, y in enumerate(b):
            c[i + j] ^= gmul(x, y)
    return freduce(c)


def pdivmod(a, b):
    """Polynomial division over GF(2^15); coefficients x^0 first."""
    a = trim(a)
    q = [0] * max(len(a) - len(b) + 1, 1)
    inv_lead = ginv(b[-1])
    while len(a) >= len(b) and a:
        shift = len(a) - len(b)
        f = gmul(a[-1], inv_lead)
        q[shift] ^= f
        for i, y in enumerate(b):
            a[i + shift] ^= gmul(f, y)
        a = trim(a)
    return trim(q), a


def pmulpoly(a, b):
    if not a or not b:
        return []
    c = [0] * (len(a) + len(b) - 1)
    for i, x in enumerate(a):
        for j, y in enumerate(b):
            c[i + j] ^= gmul(x, y)
    return trim(c)


def finv(a):
    f = [1, 0, 0, 1] + [0] * 13 + [1]
    r0, r1, s0, s1 = f, trim(a), [], [1]
    while len(r1) > 1:
        q, r = pdivmod(r0, r1)
        r0, r1 = r1, r
        s0, s1 = s1, fadd(s0, pmulpoly(q, s1))
    c = ginv(r1[0])
    return freduce([gmul(x, c) for x in s1])


INF = None


def padd(p, q):
    if q is INF:
        return p
    if p is INF:
        return q
    (x1, y1), (x2, y2) = p, q
    if x1 == x2:
        return pdbl(p) if y1 == y2 else INF
    lam = fmul(fadd(y1, y2), finv(fadd(x1, x2)))
    x3 = fadd(fadd(fadd(fmul(lam, lam), lam), x1), x2)
    y3 = fadd(fadd(fmul(lam, fadd(x1, x3)), x3), y1)
    return (x3, y3)


def pdbl(p):
    if p is INF:
        return INF
    x, y = p
    if not x:
        return INF
    lam = fadd(x, fmul(y, finv(x)))
    x3 = fadd(fmul(lam, lam), lam)
    y3 = fadd(fadd(fmul(x, x), fmul(lam, x3)), x3)
    return (x3, y3)


def smul(k, p):
    result = INF
    for bit in bin(k)[2:]:
        result = pdbl(result)
        if bit == '1':
            result = padd(result, p)
    return result


G = (trim(GX), trim(GY))
B = fadd(fadd(fmul(G[1], G[1]), fmul(G[0], G[1])), fmul(fmul(G[0], G[0]), G[0]))


def oncurve(p):
    x, y = p
    return fadd(fmul(y, y), fmul(x, y)) == fadd(fmul(fmul(x, x), x), B)


def pack(x):
    return sum(c << (15 * i) for i, c in enumerate(x))


def hex16(v):
    """The program's text of a number: four hex digits per 16-bit digit, none for zero."""
    if v == 0:
        return ''
    digits = (v.bit_length() + 15) // 16
    return format(v, '0%dx' % (4 * digits))


def sign(d, k, m):
    q = smul(k, G)
    r = (pack(q[0]) + m) % ORDER
    s = (k - d * r) % ORDER
    return r, s


def verify(pub, r, s, m):
    q = padd(smul(s, G), smul(r, pub))
    if q is INF:
        return False
    return (r - pack(q[0])) % ORDER == m % ORDER


def parse_elem(text):
    return trim([int(c, 16) for c in text.split(',')]) if text else []


def parse_point(text):
    if text == 'inf':
        return INF
    x, y = text.split(';')
    return (parse_elem(x), parse_elem(y))


def fmt_elem(a):
    return ','.join(format(c, 'x') for c in a)


def fmt_point(p):
    return 'inf' if p is INF else fmt_elem(p[0]) + ';' + fmt_elem(p[1])


for line in sys.stdin:
    words = line.split()
    if not words:
        continue
    op, args = words[0], words[1:]
    if op == 'gf15mul':
        a, b = int(args[0], 16), int(args[1], 16)
        assert gmul(a, b) == clmul15(a, b)
        print(format(clmul15(a, b), 'x'))
    elif op == 'gf15inv':
        a = int(args[0], 16)
        inv = ginv(a)
        assert clmul15(a, inv) == 1
        print(format(inv, 'x'))
    elif op == 'fmul':
        print(fmt_elem(fmul(parse_elem(args[0]), parse_elem(args[1]))))
    elif op == 'fsqr':
        a = parse_elem(args[0])
        print(fmt_elem(fmul(a, a)))
    elif op == 'finv':
        a = parse_elem(args[0])
        inv = finv(a)
        assert fmul(a, inv) == [1]
        print(fmt_elem(inv))
    elif op == 'padd':
        print(fmt_point(padd(parse_point(args[0]), parse_point(args[1]))))
    elif op == 'pdbl':
        print(fmt_point(pdbl(parse_point(args[0]))))
    elif op == 'pmul':
        print(fmt_point(smul(int(args[0], 16), G)))
    elif op == 'oncurve':
        print(1 if oncurve(parse_point(args[0])) else 0)
    elif op == 'sign':
        r, s = sign(int(args[0], 16), int(args[1], 16), int(args[2], 16))
        print(hex16(r) + ':' + hex16(s))
    elif op == 'verify':
        pub = parse_point(args[0])
        ok = verify(pub, int(args[1], 16), int(args[2], 16), int(args[3], 16))
        print(1 if ok else 0)
    else:
        print('?')
    sys.stdout.flush()
