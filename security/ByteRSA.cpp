/*
 * Raises a number to the public or private RSA exponent modulo n. The public direction is a single
 * modular exponentiation. The private one first works modulo the two primes, accepts that result
 * when raising it to e gives the input back, and otherwise computes input^d mod n directly.
 */
#include "security/ByteRSA.h"

#include "foundation/TraceFrame.h"
#include "security/BigNumBridge.h"

bool RSAPublicOperation(MPNumber& result, const MPNumber& input, const RSAPublicKeyData& publicKey) {
    TRACE_FRAME("RSA::Pub");
    return MPModExp(result, input, publicKey.e, publicKey.n);
}

namespace {

// m = input^d mod n by the Chinese remainder theorem: m1 = c^dP mod p, m2 = c^dQ mod q,
// h = qInv (m1 - m2) mod p, m = m2 + h q.
bool CRTOperation(BIGNUM* m, const BIGNUM* c, const RSAPrivateKeyData& key, BN_CTX* context) {
    // With p = 11, q = 3, d = 7 and c = 26: c1 = 4 and c2 = 2 give m1 = 5 and m2 = 2, qInv = 4
    // gives h = 4 x 3 mod 11 = 1, and m = 2 + 1 x 3 = 5. If m1 < m2 the difference is negative,
    // and BN_mod_mul brings h back into 0..p-1.
    const BNPtr p = MPToBN(key.p), q = MPToBN(key.q), dP = MPToBN(key.dP), dQ = MPToBN(key.dQ),
                qInv = MPToBN(key.qInv);
    BNPtr m1(BN_new()), m2(BN_new()), h(BN_new()), c1(BN_new()), c2(BN_new());
    if (!p || !q || !dP || !dQ || !qInv || !m1 || !m2 || !h || !c1 || !c2) return false;
    // Montgomery exponentiation needs odd moduli; an even p or q sends the caller to the plain
    // form.
    if (!BN_is_odd(p.get()) || !BN_is_odd(q.get())) return false;
    BN_set_flags(dP.get(), BN_FLG_CONSTTIME);
    BN_set_flags(dQ.get(), BN_FLG_CONSTTIME);
    // Both exponentiations in one call: the library runs them side by side where the processor allows.
    return BN_nnmod(c1.get(), c, p.get(), context) == 1 && BN_nnmod(c2.get(), c, q.get(), context) == 1 &&
           BN_mod_exp_mont_consttime_x2(m1.get(), c1.get(), dP.get(), p.get(), nullptr, m2.get(), c2.get(),
                                        dQ.get(), q.get(), nullptr, context) == 1 &&
           BN_sub(h.get(), m1.get(), m2.get()) == 1 &&
           BN_mod_mul(h.get(), h.get(), qInv.get(), p.get(), context) == 1 &&
           BN_mul(m, h.get(), q.get(), context) == 1 && BN_add(m, m, m2.get()) == 1;
}

}  // namespace

bool RSAPrivateOperation(MPNumber& result, const MPNumber& input, const RSAPublicKeyData& publicKey,
                         const RSAPrivateKeyData& privateKey) {
    TRACE_FRAME("RSA::Priv");
    if (MPSign(privateKey.p) > 0 && MPSign(privateKey.q) > 0 && MPSign(publicKey.n) > 0 &&
        MPSign(input) >= 0) {
        const BNPtr c = MPToBN(input), n = MPToBN(publicKey.n), e = MPToBN(publicKey.e);
        const BNCtxPtr context(BN_CTX_new());
        BNPtr m(BN_new()), check(BN_new()), reduced(BN_new());
        // The input is reduced modulo n before the comparison, since m^e mod n is below n and the
        // input may not be.
        if (c && n && e && context && m && check && reduced &&
            CRTOperation(m.get(), c.get(), privateKey, context.get()) &&
            BN_mod_exp(check.get(), m.get(), e.get(), n.get(), context.get()) == 1 &&
            BN_nnmod(reduced.get(), c.get(), n.get(), context.get()) == 1 &&
            BN_cmp(check.get(), reduced.get()) == 0) {
            BNToMP(m.get(), result);
            return true;
        }
    }
    // Also reached for a non-positive p or q or a failed library call; this path needs only d and
    // n.
    return MPModExp(result, input, privateKey.d, publicKey.n);
}
