// One stepping check member, included once per member by kernel_bodies.h
// with its name (KV_MEMBER) and traits as macros; no include guard. Defines
// kv_test_<name> (the hit test of one residue), kv_acc_<name> (the flag
// update of one test, as the walk makes it), kv_check_<name> (the walk of
// one call) and kv_traits_<name> (the traits as bits, for the tests); the
// members with the 32-bit rule also kv_rejects_<name> and kv_exact_<name>,
// the two halves of their test.
// The walk: K[i] = R(N) over [N, min(N + kernel_nstep, nmax)) in steps of
// nstep, setting bit 0 of the flag byte on a hit; shift = 1 starts a new
// subsection bit. K[i] is rewritten only when the walk stops below nmax.

#if KV_MEMBER_RULE == 32
// The 32-bit rule: q = k/2^t <= kmax needs k <= kmax*2^t, so hi(k) <=
// (kmax*2^t) >> 32. Flat: with lo(k) = 0 the bound is 0 and hi(k) > 0 (k is
// not 0), so such a k is refused here, as the exact test would (t >= 32 >=
// nstep). Past this test lo(k) is not 0, so t < 32 and the float count
// needs no branch.
KV_FN kv_u32 KV_CAT(kv_rejects_, KV_MEMBER)(const kv_constants* c, kv_u64 k) {
  const kv_u32 lo = (kv_u32)k;
  return (kv_u32)(k >> 32) > kv_mul_hi32((kv_u32)c->kmax, lo & (0u - lo)) ? 1u : 0u;
}

// The exact test of a k the rule let through. (The masks only keep the
// shifts defined for k = 0, which no residue is; t is then far above nstep
// and the test fails.)
KV_FN kv_u32 KV_CAT(kv_exact_, KV_MEMBER)(const kv_constants* c, kv_u64 k, kv_u32 n, kv_u32 end, kv_u32 nstep) {
  const kv_u32 lo = (kv_u32)k;
  const kv_u32 hi = (kv_u32)(k >> 32);
  const kv_u32 t = (kv_float_bits((float)(lo & (0u - lo))) >> 23) - 127;
  if ((hi >> (t & 31u)) != 0) return 0;
  const kv_u64 q = k >> (t & 31u);
  return (t < nstep && (kv_u32)q <= (kv_u32)c->kmax && q >= c->kmin && n + t < end) ? 1u : 0u;
}
#endif

// 1 when k = R(n) has odd part q in [kmin, kmax] with t = trailing zeros
// below nstep (and n + t < end where the member tests it), else 0.
KV_FN kv_u32 KV_CAT(kv_test_, KV_MEMBER)(const kv_constants* c, kv_u64 k, kv_u32 n, kv_u32 end, kv_u32 nstep) {
#if !KV_MEMBER_NARROW
  // t from the float of the isolated lowest set bit of all 64 bits (exact:
  // a power of two), without the branch between the two words. k = 0, which
  // no residue is, gives t = 2^32 - 127 >= nstep (and q = 0 in every dialect).
  const kv_u32 t = (kv_float_bits((float)(k & (0 - k))) >> 23) - 127;
  const kv_u64 q = kv_shr64(k, t);
  (void)n;
  (void)end;
  return (t < nstep && q >= c->kmin && q <= c->kmax) ? 1u : 0u;
#elif KV_MEMBER_RULE == 32
  return KV_CAT(kv_rejects_, KV_MEMBER)(c, k) ? 0u : KV_CAT(kv_exact_, KV_MEMBER)(c, k, n, end, nstep);
#else
  const kv_u32 hi = (kv_u32)(k >> 32);
  const kv_u32 kmax_lo = (kv_u32)c->kmax;
#if KV_MEMBER_RULE == 24
  // q = k/2^t <= kmax needs k <= kmax*2^t, so hi(k) <= (kmax*2^t) >> 32;
  // the 24-bit bound is that product >> 16, weaker and as safe.
  const kv_u32 lo = (kv_u32)k;
  if ((lo & 0xFFFFFFu) != 0 && hi > kv_mul24_hi(kmax_lo, lo & (0u - lo))) return 0;
#endif
  const kv_u32 t = kv_low_bit_index(k);
  const kv_u32 q_hi = t < 32 ? hi >> t : 0;
  if (q_hi != 0) return 0;
  const kv_u64 q = k >> t;
  return (t < nstep && (kv_u32)q <= kmax_lo && q >= c->kmin && n + t < end) ? 1u : 0u;
#endif
}

// f with bit 0 set when the test of k hits. With the 32-bit rule the exact
// test and the update of f stay off the path of a refused k (kv_opaque keeps
// the compiler from merging the update into an unconditional OR).
KV_FN kv_u32 KV_CAT(kv_acc_, KV_MEMBER)(const kv_constants* c, kv_u64 k, kv_u32 n, kv_u32 end, kv_u32 nstep,
                                       kv_u32 f) {
#if KV_MEMBER_RULE == 32
  if (!KV_CAT(kv_rejects_, KV_MEMBER)(c, k)) f = kv_opaque(f | KV_CAT(kv_exact_, KV_MEMBER)(c, k, n, end, nstep));
  return f;
#else
  return kv_flag_if(f, KV_CAT(kv_test_, KV_MEMBER)(c, k, n, end, nstep));
#endif
}

KV_FN void KV_CAT(kv_check_, KV_MEMBER)(const kv_constants* c, kv_u32 i, const KV_GLOBAL kv_u64* P,
                                        const KV_GLOBAL kv_u64* Ps, KV_GLOBAL kv_u64* K, kv_u32 N,
                                        KV_GLOBAL kv_u8* factor_found_arr, kv_u32 shift) {
  kv_u64 k = K[i];
  kv_u32 f = factor_found_arr[i];
  if (shift == 1) f <<= 1;
  const kv_u64 p = P[i];
  const kv_u64 ps = Ps[i];
  kv_u32 end = N + c->kernel_nstep;
  if (end > c->nmax) end = c->nmax;
  kv_u32 n = N;
#if KV_MEMBER_TWO_STEPS
  // nstep is 32 here: constant shifts, and half the loop overhead.
  do {
    f = KV_CAT(kv_acc_, KV_MEMBER)(c, k, n, end, 32, f);
    k = kv_redc_step_32(k, p, ps, 32, 0);
    f = KV_CAT(kv_acc_, KV_MEMBER)(c, k, n + 32, end, 32, f);
    k = kv_redc_step_32(k, p, ps, 32, 0);
    n += 64;
  } while (n < end);
#else
  const kv_u32 nstep = c->nstep;
#if !KV_MEMBER_NARROW
  // For nstep <= 32 the 32-bit form of the step gives the same residue with
  // half the products; the 64-bit form is left for nstep above 32.
  if (nstep <= 32) {
    do {
      f = KV_CAT(kv_acc_, KV_MEMBER)(c, k, n, end, nstep, f);
      k = kv_redc_step_32(k, p, ps, nstep, c->mont_nstep_small);
      n += nstep;
    } while (n < end);
  } else
#endif
  do {
    f = KV_CAT(kv_acc_, KV_MEMBER)(c, k, n, end, nstep, f);
#if KV_MEMBER_NARROW
    k = kv_redc_step_32(k, p, ps, nstep, c->mont_nstep_small);
#else
    k = kv_redc_step(k, p, ps, nstep, c->mont_nstep);
#endif
    n += nstep;
  } while (n < end);
#endif
  factor_found_arr[i] = (kv_u8)f;
  if (n < c->nmax) K[i] = k;
}

#ifndef KV_DIALECT_OPENCL
// Bit 0 narrow, bit 1 two steps, bit 2 end test, bits 8.. the rule.
KV_FN kv_u32 KV_CAT(kv_traits_, KV_MEMBER)(void) {
  return (KV_MEMBER_NARROW ? 1u : 0u) | (KV_MEMBER_TWO_STEPS ? 2u : 0u) | (KV_MEMBER_END_TEST ? 4u : 0u) |
         ((kv_u32)KV_MEMBER_RULE << 8);
}
#endif

#undef KV_MEMBER
#undef KV_MEMBER_NARROW
#undef KV_MEMBER_TWO_STEPS
#undef KV_MEMBER_END_TEST
#undef KV_MEMBER_RULE
