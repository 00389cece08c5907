#!/usr/bin/env python3
# Machine-code measure of the check kernels, for GPUs this machine does not
# have: compiles gpu/cuda/cuda_backend.cu with the build's flags (nvcc -O3
# --maxrregcount=32) to one cubin per architecture the build makes, reads the
# SASS with cuobjdump (PyPI's nvidia-cuda-cuobjdump, fetched once with
# `pip download --no-deps` and unzipped into the tools folder when not on
# PATH; cuobjdump runs nvidia-cuda-nvdisasm's nvdisasm, fetched alike), and,
# where clang-15 and libclc are installed, compiles the OpenCL
# source for AMD (gfx1030, gfx1100) to GCN/RDNA assembly.
#
# Method, per kernel:
# - The loop is the widest backward branch of the kernel (the walk over n);
#   its static size counts every instruction from its head to that branch.
#   d_check_more_ns has two loops, one per form of its step: the one with
#   more 64-bit products (IMAD.WIDE / v_mad_u64_u32) is that of nstep > 32,
#   the other that of nstep <= 32 (where the compiler keeps a single loop,
#   as clang does for AMD, both rows show it).
# - The common path is the shortest path through the loop, from its head to
#   the taken back edge, counting every instruction issued on the way: a
#   predicated-off instruction counts (it takes an issue slot), NOP padding
#   after the kernel's end does not. On that path the low word of the residue
#   is not 0, the early rejection rejects (the members that have one) and the
#   test does not hit; every branch of the loop only skips work on that path,
#   so the shortest path is it. --walk prints the path's branch decisions so
#   that this can be checked by eye against the SASS.
# - Steps per loop iteration (the compiler may unroll): in the 32-bit
#   members the number of 32-bit low products lo(k)*lo(ps) in the loop (one
#   per step: IMAD r, a, b, RZ / v_mul_lo_u32), in d_check_short_ns the
#   number of 1-bit right shifts of the halving (SHF.R.U64 .. 0x1 /
#   v_lshrrev_b64 .. 1 / v_alignbit_b32 .. 1), in d_check_more_ns 1.
#   Instructions per step = path / steps.
# - Registers per thread from ptxas -v; occupancy = resident threads per SM
#   with 128-thread blocks, limited by 64K registers per SM (allocated per
#   warp in units of 256), the architecture's thread and block limits.
# - Estimated prime-steps per second of a GPU = SMs * clock * steps per clock
#   per SM, where steps per clock per SM = min(128 / path instructions
#   (issue: 4 schedulers, one warp instruction each per clock),
#   64 / (IMAD-pipe lanes per step: 1 per IMAD*, 2 per IMAD.WIDE/IMAD.HI,
#   the 64-bit and high halves taking two passes), 16 / I2F per step) per
#   step. An RTX 3060 (sm_86) and an RTX 4090 (sm_89) run the sm_80 cubin
#   (a cubin runs on later minor versions of its major); an RTX 5090 runs
#   sm_120. Boost clocks; memory plays no part (the loops neither load nor
#   store). A paper figure, to compare kernels and GPU classes, not a promise.
# - AMD: the static loop (SALU + VALU + branches, s_waitcnt included) per
#   step, the loop being the widest backward s_branch / s_cbranch_*. Its
#   branches are exec-mask skips (taken when no lane of the wave needs the
#   block), so a wave's path depends on every lane and no single common path
#   is walked: the static loop is an upper bound, the VALU part beside it.
#
# usage: bench/sass_measure.py [--tools DIR] [--archs 75,80,...] [--walk [80,120]] [--keep DIR] [--root TREE]
import argparse
import glob
import heapq
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

MEMBERS = [
    "d_check_more_ns",
    "d_check_more_ns_small_kmax_fermi",
    "d_check_more_ns_32_fermi",
    "d_check_more_ns_small_kmax",
    "d_check_more_ns_32",
    "d_check_more_ns_24",
    "d_check_more_ns_32_24",
    "d_check_short_ns",
]
# The members the engine launches on compute capability 7.5 and newer.
LAUNCHED = {"d_check_more_ns", "d_check_more_ns~32", "d_check_more_ns_small_kmax_fermi", "d_check_more_ns_32_fermi",
            "d_check_short_ns"}
# Table rows: key, label (d_check_more_ns has a loop per form of its step).
ROWS = [("d_check_more_ns", "d_check_more_ns, nstep > 32"), ("d_check_more_ns~32", "d_check_more_ns, nstep <= 32")] + [
    (m, m) for m in MEMBERS[1:]]

# GPU classes: name, SMs, boost clock (GHz), the cubin it runs.
GPUS = [("RTX 3060", 28, 1.777, 80), ("RTX 4090", 128, 2.52, 80), ("RTX 5090", 170, 2.41, 120)]

# Per-SM limits: max resident threads, max resident blocks.
SM_LIMITS = {75: (1024, 16), 80: (2048, 32), 86: (1536, 16), 89: (1536, 24), 90: (2048, 32), 100: (2048, 32),
             103: (2048, 32), 110: (2048, 32), 120: (1536, 24), 121: (1536, 24)}


def run(cmd, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)


def find_cuobjdump(tools):
    """cuobjdump, with nvdisasm (which it runs) beside it on PATH."""
    exe = shutil.which("cuobjdump")
    if exe and shutil.which("nvdisasm"):
        return exe

    def found():
        a = glob.glob(os.path.join(tools, "**", "bin", "cuobjdump"), recursive=True)
        b = glob.glob(os.path.join(tools, "**", "bin", "nvdisasm"), recursive=True)
        return (a[0], b[0]) if a and b else None

    hit = found()
    if not hit:
        os.makedirs(tools, exist_ok=True)
        r = run([sys.executable, "-m", "pip", "download", "--quiet", "--no-deps", "--disable-pip-version-check",
                 "-d", tools, "nvidia-cuda-cuobjdump", "nvidia-cuda-nvdisasm"])
        if r.returncode != 0:
            print(f"   pip download failed: {r.stderr.strip()[-300:]}")
            return None
        for w in glob.glob(os.path.join(tools, "*.whl")):
            zipfile.ZipFile(w).extractall(tools)
        hit = found()
        if not hit:
            return None
    for f in hit:
        os.chmod(f, 0o755)
    os.environ["PATH"] = os.path.dirname(hit[1]) + os.pathsep + os.environ.get("PATH", "")
    return hit[0]


def build_archs(nvcc):
    # As the build: the oldest of each major and the newest.
    out = run([nvcc, "--list-gpu-code"]).stdout
    nums = sorted({int(x) for x in re.findall(r"sm_(\d+)", out)})
    archs, last = [], None
    for v in nums:
        if v // 10 != last:
            archs.append(v)
            last = v // 10
    if nums and nums[-1] not in archs:
        archs.append(nums[-1])
    return archs


def shortest_path(ins, head, back, is_branch):
    """ins: list of (addr, text, target_index or None, conditional, terminator).
    Dijkstra (unit weights) from index head to taking the branch at index back.
    Returns (count, [indices on the path], {branch index: taken?})."""
    dist = {head: 1}
    prev = {}
    pq = [(1, head)]
    while pq:
        d, i = heapq.heappop(pq)
        if d > dist.get(i, 1 << 30):
            continue
        if i == back:
            break
        _, _, tgt, cond, term = ins[i]
        succ = []
        if tgt is not None and head <= tgt <= back:
            succ.append(tgt)
        if (tgt is None or cond) and not term and i + 1 <= back:
            succ.append(i + 1)
        for j in succ:
            if d + 1 < dist.get(j, 1 << 30):
                dist[j] = d + 1
                prev[j] = i
                heapq.heappush(pq, (d + 1, j))
    if back not in dist:
        return None, [], {}
    path = [back]
    while path[-1] != head:
        path.append(prev[path[-1]])
    path.reverse()
    decisions = {}
    for a, b in zip(path, path[1:] + [None]):
        if ins[a][3]:  # conditional branch
            decisions[a] = (b is None) or (b == ins[a][2] and b != a + 1)
    return dist[back], path, decisions


def loops_of(ins):
    """The outermost loops (head, back edge), widest first."""
    spans = sorted({(tgt, i) for i, (_, _, tgt, _, _) in enumerate(ins) if tgt is not None and tgt < i},
                   key=lambda x: x[0] - x[1])
    outer = []
    for h, b in spans:
        if not any(h2 <= h and b <= b2 for h2, b2 in outer):
            outer.append((h, b))
    return outer


def loop_of(ins):
    loops = loops_of(ins)
    return loops[0] if loops else None


def split_wide(ins, counts_of, wide_op):
    """For d_check_more_ns: the loop with more 64-bit products (wide_op) is
    that of nstep > 32, the other that of nstep <= 32 (one loop: both)."""
    loops = loops_of(ins)[:2]
    if not loops:
        return {}
    ranked = sorted(loops, key=lambda hb: -sum(1 for i in range(hb[0], hb[1] + 1) if ins[i][1].startswith(wide_op)
                                                or re.match(r"@!?P\w+\s+" + re.escape(wide_op), ins[i][1])))
    return {"d_check_more_ns": counts_of(ranked[0]), "d_check_more_ns~32": counts_of(ranked[-1])}


# ---- SASS ----------------------------------------------------------------------


def parse_sass(text):
    funcs = {}
    for chunk in re.split(r"\n\s*Function : ", text)[1:]:
        name = chunk.split("\n", 1)[0].strip()
        m = re.match(r"_Z\d+(d_\w+?)12kv_constants", name)
        if not m:
            continue
        rows = [(int(a, 16), t.strip()) for a, t in re.findall(r"/\*([0-9a-f]{4,})\*/\s+([^;]*);", chunk)]
        rows = [(a, t) for a, t in rows if not t.startswith("NOP")]
        index = {a: i for i, (a, _) in enumerate(rows)}
        ins = []
        for a, t in rows:
            tgt, cond, term = None, False, False
            b = re.match(r"(@!?U?P\w+\s+)?BRA(\.\w+)*\s+(!?U?P\w+\s*,\s*)?0x([0-9a-f]+)", t)
            if b:
                tgt = index.get(int(b.group(4), 16))
                cond = b.group(1) is not None or b.group(3) is not None
            elif re.match(r"(EXIT|RET)\b", t):
                term = True
            ins.append((a, t, tgt, cond, term))
        funcs[m.group(1)] = ins
    return funcs


def sass_counts(ins, member, lp=None):
    lp = lp or loop_of(ins)
    if not lp:
        return None
    head, back = lp
    n, path, dec = shortest_path(ins, head, back, None)
    texts = [ins[i][1] for i in path]
    ops = [re.sub(r"^@!?U?P\w+\s+", "", t).split()[0] for t in texts]
    if member == "d_check_short_ns":
        steps = sum(1 for t in texts if re.search(r"SHF\.R\.U64 \S+ \S+ 0x1,", t)) or 1
    else:  # one 32-bit low product lo(k)*lo(ps) (or k_hi*ps_lo in the 64-bit one) per step
        steps = sum(1 for t in texts if re.match(r"(@!?P\w+\s+)?IMAD \S+, \S+, \S+, RZ$", t)) or 1
    imad = sum(2 if (o.startswith("IMAD.WIDE") or o.startswith("IMAD.HI")) else 1 for o in ops if o.startswith("IMAD"))
    i2f = sum(1 for o in ops if o.startswith("I2F"))
    return {"static": back - head + 1, "path": n, "steps": steps, "imad": imad, "i2f": i2f,
            "walk": [(ins[i][0], ins[i][1], dec.get(i)) for i in path if ins[i][3]], "head": ins[head][0],
            "back": ins[back][0]}


def registers(ptxas_log):
    regs, cur = {}, None
    for line in ptxas_log.splitlines():
        m = re.search(r"Compiling entry function '_Z\d+(d_\w+?)12kv_constants", line)
        if m:
            cur = m.group(1)
        m = re.search(r"Used (\d+) registers", line)
        if m and cur:
            regs[cur] = int(m.group(1))
            cur = None
    return regs


def occupancy(regs, arch):
    threads, blocks = SM_LIMITS.get(arch, (1536, 16))
    per_warp = ((max(regs, 1) * 32 + 255) // 256) * 256
    warps = 65536 // per_warp
    by_regs = (warps // 4) * 128  # 128-thread blocks of 4 warps
    return min(threads, by_regs, blocks * 128), threads


def steps_per_clock(c):
    per = c["steps"]
    return min(128.0 / (c["path"] / per), 64.0 / max(c["imad"] / per, 1e-9), 16.0 / max(c["i2f"] / per, 1e-9))


# ---- AMD -----------------------------------------------------------------------


def parse_amd(text):
    funcs = {}
    for m in re.finditer(r"^(d_\w+):[^\n]*\n(.*?)s_endpgm", text, re.S | re.M):
        name, body = m.group(1), m.group(2)
        rows, labels = [], {}
        for line in body.splitlines():
            s = line.strip()
            if not s or s.startswith(";"):
                continue
            lm = re.match(r"^(\.LBB\w+):", s)
            if lm:
                labels[lm.group(1)] = len(rows)
                continue
            if s.startswith("."):
                continue
            rows.append(s.split(";")[0].strip())
        rows.append("s_endpgm")
        ins = []
        for i, t in enumerate(rows):
            tgt, cond, term = None, False, t == "s_endpgm"
            b = re.match(r"s_(c?)branch\w*\s+(\.LBB\w+)", t)
            if b:
                tgt = labels.get(b.group(2))
                cond = b.group(1) == "c"
            ins.append((i, t, tgt, cond, term))
        funcs[name] = ins
    return funcs


def amd_counts(ins, member, lp=None):
    # The whole loop: with exec-mask branches the path of a wave depends on
    # every lane's values, so the static loop is the figure (an upper bound).
    lp = lp or loop_of(ins)
    if not lp:
        return None
    head, back = lp
    texts = [ins[i][1] for i in range(head, back + 1)]
    if member == "d_check_short_ns":
        steps = sum(1 for t in texts if re.search(r"v_lshrrev_b64 \S+ 1,|v_alignbit_b32 .*, 1$", t)) or 1
    elif member == "d_check_more_ns" and sum(1 for t in texts if t.startswith("v_mad_u64_u32")) > 2:
        steps = 1
    else:
        steps = sum(1 for t in texts if t.startswith("v_mul_lo_u32")) or 1
    valu = sum(1 for t in texts if t.startswith("v_"))
    return {"static": back - head + 1, "path": back - head + 1, "steps": steps, "valu": valu, "walk": []}


# ---- main ----------------------------------------------------------------------


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tools", default=os.path.join(ROOT, "build-bench", "sass-tools"))
    ap.add_argument("--archs", default="")
    ap.add_argument("--walk", nargs="?", const="all", default="",
                    help="print the common path's branch decisions (of the archs listed, e.g. 80,120; default all)")
    ap.add_argument("--keep", default="", help="folder for the cubins, SASS and AMD assembly")
    ap.add_argument("--root", default=ROOT, help="the source tree to measure (default: this one)")
    a = ap.parse_args()
    root = a.root
    work = a.keep or tempfile.mkdtemp(prefix="kv-sass-")
    os.makedirs(work, exist_ok=True)
    nvcc = shutil.which("nvcc")
    if not nvcc:
        print("   skipped: no nvcc on PATH")
        return 0
    cuobjdump = find_cuobjdump(a.tools)
    if not cuobjdump:
        print("   skipped: no cuobjdump and nvdisasm (pip download nvidia-cuda-cuobjdump nvidia-cuda-nvdisasm failed)")
        return 0
    archs = [int(x) for x in a.archs.split(",") if x] or build_archs(nvcc)
    res, regs = {}, {}
    for arch in archs:
        cubin = os.path.join(work, f"sm_{arch}.cubin")
        r = run([nvcc, "-cubin", f"-arch=sm_{arch}", "-O3", "-std=c++20", "--maxrregcount=32", "-I", root,
                 '-DKV_CUDA_BUILT_FOR=""', "-Xptxas", "-v", os.path.join(root, "gpu/cuda/cuda_backend.cu"), "-o", cubin])
        if r.returncode != 0:
            print(f"   sm_{arch}: nvcc failed\n{r.stderr[-2000:]}")
            continue
        regs[arch] = registers(r.stderr)
        r = run([cuobjdump, "-sass", cubin])
        if r.returncode != 0:
            print(f"   sm_{arch}: cuobjdump failed: {r.stderr.strip()[-300:]}")
            continue
        sass = r.stdout
        with open(os.path.join(work, f"sm_{arch}.sass"), "w") as f:
            f.write(sass)
        funcs = parse_sass(sass)
        res[arch] = {m: sass_counts(funcs[m], m) for m in MEMBERS if m in funcs and m != "d_check_more_ns"}
        if "d_check_more_ns" in funcs:
            ins = funcs["d_check_more_ns"]
            res[arch].update(split_wide(ins, lambda lp: sass_counts(ins, "d_check_more_ns", lp), "IMAD.WIDE"))

    amd = {}
    clang = shutil.which("clang-15")
    libclc = "/usr/lib/clc/amdgcn--amdhsa.bc"
    amd_note = ""
    if not clang:
        amd_note = "no clang-15"
    elif not os.path.exists(libclc):
        amd_note = "no libclc-15 (apt-get install libclc-15)"
    else:
        for gfx in ("gfx1030", "gfx1100"):
            out = os.path.join(work, f"{gfx}.s")
            r = run([clang, "-x", "cl", "-cl-std=CL1.2", "-target", "amdgcn-amd-amdhsa", f"-mcpu={gfx}", "-nogpulib",
                     "-O3", "-S", "-I", root, "-Xclang", "-finclude-default-header", "-Xclang", "-mlink-builtin-bitcode",
                     "-Xclang", libclc, "-Wno-linker-warnings", os.path.join(root, "gpu/opencl/opencl_kernels.cl"),
                     "-o", out])
            if r.returncode != 0:
                amd_note = f"clang-15 failed for {gfx}: {r.stderr[-300:]}"
                continue
            funcs = parse_amd(open(out).read())
            amd[gfx] = {m: amd_counts(funcs[m], m) for m in MEMBERS if m in funcs and m != "d_check_more_ns"}
            if "d_check_more_ns" in funcs:
                ins = funcs["d_check_more_ns"]
                amd[gfx].update(split_wide(ins, lambda lp: amd_counts(ins, "d_check_more_ns", lp), "v_mad_u64_u32"))

    cols = [f"sm_{x}" for x in res] + list(amd)
    print("   Instructions per prime-step on the common path (static loop size / steps per loop; * = launched on sm_75+)")
    print("   " + f"{'member':34s}" + "".join(f"{c:>15s}" for c in cols))
    for m, label in ROWS:
        line = f"{label + (' *' if m in LAUNCHED else ''):34s}"
        for arch in res:
            c = res[arch].get(m)
            line += f"{'-':>15s}" if not c else f"{c['path'] / c['steps']:7.1f} ({c['static']:3d}/{c['steps']})"
        for gfx in amd:
            c = amd[gfx].get(m)
            line += f"{'-':>15s}" if not c else f"{c['path'] / c['steps']:7.1f} ({c['static']:3d}/{c['steps']})"
        print("   " + line)
    if not amd:
        print(f"   AMD: not measured: {amd_note}")
    else:
        print("   AMD columns: the static loop per step (upper bound, see the method); VALU per step: " + "; ".join(
            f"{g} " + ", ".join(f"{label}={amd[g][m]['valu'] / amd[g][m]['steps']:.1f}"
                               for m, label in ROWS if amd[g].get(m) and m in LAUNCHED) for g in amd))
    print()
    print("   Registers per thread (occupancy: resident threads per SM / limit)")
    print("   " + f"{'member':34s}" + "".join(f"{'sm_' + str(x):>15s}" for x in res))
    for m in MEMBERS:
        line = f"{m:34s}"
        for arch in res:
            r = regs[arch].get(m)
            if r is None:
                line += f"{'-':>15s}"
            else:
                occ, lim = occupancy(r, arch)
                line += f"{r:4d} ({occ:4d}/{lim:4d})"
        print("   " + line)
    print()
    print("   Estimated prime-steps per second (SMs x boost clock x min(issue 128/instr, IMAD 64/lanes, I2F 16/count))")
    print("   " + f"{'member':34s}" + "".join(f"{g[0] + ' (sm_' + str(g[3]) + ')':>22s}" for g in GPUS))
    for m, label in ROWS:
        if m not in LAUNCHED:
            continue
        line = f"{label:34s}"
        for name, sms, ghz, arch in GPUS:
            c = res.get(arch, {}).get(m)
            line += f"{'-':>22s}" if not c else f"{sms * ghz * 1e9 * steps_per_clock(c):22.3g}"
        print("   " + line)
    print("   (" + "; ".join(f"{g[0]}: {g[1]} SMs at {g[2]} GHz" for g in GPUS) + ")")
    if a.walk:
        walk_archs = [x for x in res if a.walk == "all" or str(x) in a.walk.split(",")]
        for arch in walk_archs:
            for m, label in ROWS:
                c = res[arch].get(m)
                if not c:
                    continue
                print(f"\n   walk sm_{arch} {label}: loop 0x{c['head']:04x}..0x{c['back']:04x}, path {c['path']} "
                      f"(IMAD lanes {c['imad']}, I2F {c['i2f']})")
                for addr, text, taken in c["walk"]:
                    print(f"     {addr:04x}  {text:44s} {'taken' if taken else 'not taken'}")
    if not a.keep:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
