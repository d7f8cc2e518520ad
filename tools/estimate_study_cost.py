#!/usr/bin/env python3
"""The core-hours of a sterfit_scan study with adaptive toys, measured on a
reduced grid and extrapolated per point class.

    tools/estimate_study_cost.py [CONFIG] [--points 8] [--workers 6] [--out DIR]
                                 [--scan PROGRAM] [--fixed] [--reuse]

1. CONFIG runs on a reduced grid over the same ranges (--set grid.points=N)
   with --verbose, which prints the CPU seconds of every unit it computes:
   the cost per point is measured in this run, not assumed.
2. The surface and the Gaussian CLs alone (no toys, seconds per point) run on
   the reduced grid and on the config's full grid.
3. Every point of both grids gets a class from the toys its decisions are
   predicted to need: the Feldman-Cousins p-value from Wilks' distribution of
   the surface's delta chi-square, the toy CLs from the two Gaussian tail
   probabilities of the Gaussian CLs, each put through the decision rule of
   the config (toys.min, toys.max, toys.significance, methods.levels) with
   the errors the rule uses.  The prediction only sorts points by how close
   their decisions lie to a level; the cost of a class is what the reduced
   run measured.
4. Per class: the mean CPU seconds of a reduced point's units up to its stop
   (units that idle engines threw beyond a point's stop are counted apart:
   in a run of the full grid they happen only in its last minutes), times the
   class's count on the full grid.  The total adds the best fit and the
   run's own overhead (loading, outputs: the CPU time of the run beyond its
   units).

--fixed also runs the reduced grid at a fixed toys.max toys per point and
compares every decision (per point, level and method) with the adaptive
run's.

Outputs go to OUT (default build/cost-estimate beside the config's folder):
reduced-N/ (the adaptive run, with its plot toys_thrown.png), surface-N/,
surface-full/, fixed-N/, and estimate.txt (everything printed).  OUT's
folders of these names are replaced; --reuse reads the runs already
complete there instead (OUT/<run>.log and OUT/<run>.cost, the CPU and wall
seconds of the run), e.g. to add --fixed later.
"""

import argparse
import csv
import math
import os
import re
import resource
import shutil
import subprocess
import sys
import time
import tomllib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("config", nargs="?", default=os.path.join(ROOT, "configs", "realistic.toml"))
    parser.add_argument("--points", type=int, default=8, help="points per axis of the reduced grid (8)")
    parser.add_argument("--workers", type=int, default=6, help="forked workers of every run (6)")
    parser.add_argument("--out", default=os.path.join(ROOT, "build", "cost-estimate"), help="folder of the runs")
    parser.add_argument("--scan", default=os.path.join(ROOT, "build", "scan", "sterfit_scan"), help="the program")
    parser.add_argument("--fixed", action="store_true", help="compare with a reduced run at toys.max toys per point")
    parser.add_argument("--reuse", action="store_true", help="read the runs already complete in OUT instead")
    return parser.parse_args()


class Report:
    """Prints and keeps every line for estimate.txt."""

    def __init__(self):
        self.lines = []

    def __call__(self, line=""):
        print(line, flush=True)
        self.lines.append(line)


def run_scan(args, name, settings, report):
    """One sterfit_scan run into OUT/name; its log lines, CPU and wall seconds.
    With --reuse, a run already complete there (its log and OUT/name.cost) is read instead."""
    out = os.path.join(args.out, name)
    cost = out + ".cost"
    if args.reuse and os.path.exists(cost) and os.path.exists(out + ".log"):
        with open(out + ".log") as log, open(cost) as seconds:
            cpu, wall = (float(word) for word in seconds.read().split())
            report("reusing the run in " + out)
            return out, log.read().splitlines(), cpu, wall
    if os.path.isdir(out):
        shutil.rmtree(out)
    for stale in (out + ".log", cost):
        if os.path.exists(stale):
            os.remove(stale)
    command = [args.scan, args.config, "--workers", str(args.workers), "--verbose",
               "--set", "output=" + toml_string(out)]
    for setting in settings:
        command += ["--set", setting]
    report("running: " + " ".join(shell_word(word) for word in command))
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    completed = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    with open(out + ".log", "w") as log:
        log.write(completed.stdout)
    if completed.returncode != 0:
        sys.exit("estimate_study_cost: the run failed (exit status %d), see %s.log" % (completed.returncode, out))
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    with open(cost, "w") as seconds:
        seconds.write("%.3f %.3f\n" % (cpu, wall))
    return out, completed.stdout.splitlines(), cpu, wall


def toml_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def shell_word(word):
    return word if re.fullmatch(r"[\w./=:,+-]+", word) else "'" + word.replace("'", "'\\''") + "'"


def read_points(out):
    with open(os.path.join(out, "points.csv"), newline="") as table:
        return {int(row["item"]): row for row in csv.DictReader(table)}


UNIT_LINE = re.compile(r"sterfit_scan: computed item (\d+), toys \[(\d+), (\d+)\) in ([0-9.eE+-]+) core-s$")


def units_of(lines):
    """Per item, its units as (begin, end, core-s)."""
    units = {}
    for line in lines:
        match = UNIT_LINE.match(line)
        if match:
            item, begin, end = (int(match.group(k)) for k in (1, 2, 3))
            units.setdefault(item, []).append((begin, end, float(match.group(4))))
    return units


# ---- the predicted toys of a point's decisions -------------------------------------------------

def chi2_survival(x, dof):
    """P(chi-square with `dof` degrees of freedom >= x), integer dof."""
    if x <= 0:
        return 1.0
    half = x / 2
    if dof % 2 == 0:
        term, total = 1.0, 1.0
        for j in range(1, dof // 2):
            term *= half / j
            total += term
        return math.exp(-half) * total
    total = math.erfc(math.sqrt(half))
    term = math.sqrt(half) / math.gamma(1.5)
    for j in range(1, (dof + 1) // 2):
        total += math.exp(-half) * term
        term *= half / (j + 0.5)
    return total


def normal_tail(observed, mean):
    """The library's tail probability of a delta chi-square: a normal of width 2 sqrt|mean|."""
    sigma = 2 * math.sqrt(abs(mean))
    if sigma == 0:
        return 1.0 if observed <= mean else 0.0
    return 0.5 * math.erfc((observed - mean) / (sigma * math.sqrt(2)))


def fraction_error(k, n):
    q = (k + 1) / (n + 2)
    return math.sqrt(q * (1 - q) / n)


def cls_estimate(p_point, p_null, n):
    """As the rule's CLs of counts: 1 while no no-oscillation toy is expected to reach the data."""
    kp, kn = p_point * n, p_null * n
    value = 1.0 if kn < 1 else p_point / p_null
    qp, qn = (kp + 1) / (n + 2), (kn + 1) / (n + 2)
    ep, en = fraction_error(kp, n), fraction_error(kn, n)
    return value, math.sqrt(ep * ep + (qp / qn) ** 2 * en * en) / qn


def predicted_toys(row, rule):
    """The first toy count >= min at which every decision of the rule is
    settled, with the expected counts of the predicted p-values; max if none."""
    estimates = []
    if rule["feldman_cousins"]:
        p = chi2_survival(float(row["dchi2"]), rule["dof"])
        estimates.append(lambda n, p=p: (p, fraction_error(p * n, n)))
    if rule["toy_cls"]:
        t = float(row["chi2"]) - float(row["chi2_null"])
        mu0, mu1 = float(row["gcls_mu0"]), float(row["gcls_mu1"])
        p_point, p_null = normal_tail(t, mu1), normal_tail(t, mu0)
        estimates.append(lambda n, a=p_point, b=p_null: cls_estimate(a, b, n))
    for n in range(max(1, rule["min"]), rule["max"]):
        if all(abs(value - (1 - level)) > rule["significance"] * error
               for estimate in estimates for value, error in [estimate(n)] for level in rule["levels"]):
            return n
    return rule["max"]


def decision_rule(config_path, surface_points):
    with open(config_path, "rb") as file:
        config = tomllib.load(file)
    toys, methods = config.get("toys", {}), config.get("methods", {})
    fixed = toys.get("per_point", 0)
    maximum = toys.get("max", fixed)
    any_row = next(iter(surface_points.values()))
    dof = int(next(re.match(r"wilks(\d+)_", c).group(1) for c in any_row if re.match(r"wilks\d+_", c)))
    return {"min": toys.get("min", maximum), "max": maximum, "significance": toys.get("significance", 3),
            "per_cycle": toys.get("per_cycle", 25), "levels": methods.get("levels", [0.9, 0.95]),
            "feldman_cousins": methods.get("feldman_cousins", False), "toy_cls": methods.get("toy_cls", False),
            "dof": dof}


def class_bounds(rule):
    """Upper bounds of the predicted toys of each class, and their names."""
    bounds = [rule["min"]] + [b for b in (60, 150, 300) if rule["min"] < b < rule["max"]] + [rule["max"] - 1,
                                                                                             rule["max"]]
    names = []
    for k, bound in enumerate(bounds):
        if k == 0:
            names.append("settles at toys.min (%d)" % bound)
        elif bound == rule["max"]:
            names.append("reaches toys.max (%d)" % bound)
        else:
            names.append("settles at %d-%d" % (bounds[k - 1] + 1, bound))
    return bounds, names


def class_of(predicted, bounds):
    return next(k for k, bound in enumerate(bounds) if predicted <= bound)


# ---- the estimate ------------------------------------------------------------------------------

def measured_points(adaptive, units):
    """Per grid point of the reduced run: toys used, stop, core-s up to its stop, core-s beyond."""
    points = {}
    for item, row in adaptive.items():
        used = int(row["toys"])
        needed = sum(s for b, e, s in units.get(item, []) if b < used or e == 0)
        beyond = sum(s for b, e, s in units.get(item, []) if not (b < used or e == 0))
        points[item] = {"toys": used, "stop": int(row["toys_stop"]), "core_s": needed, "beyond_s": beyond,
                        "thrown": sum(e - b for b, e, s in units.get(item, [])),
                        "fc_toys": int(row.get("fc_toys", used))}
    return points


def estimate(args, report):
    os.makedirs(args.out, exist_ok=True)
    n = args.points
    no_toys = ["methods.toy_cls=false", "methods.feldman_cousins=false", "methods.gaussian_cls=true"]
    reduced, lines, reduced_cpu, reduced_wall = run_scan(args, "reduced-%d" % n, ["grid.points=%d" % n], report)
    surface_small, _, _, _ = run_scan(args, "surface-%d" % n, ["grid.points=%d" % n] + no_toys, report)
    surface_full, _, full_cpu, _ = run_scan(args, "surface-full", no_toys, report)

    adaptive = read_points(reduced)
    small_classes = read_points(surface_small)
    full_classes = read_points(surface_full)
    rule = decision_rule(os.path.join(reduced, "store", "config.toml"), full_classes)
    bounds, names = class_bounds(rule)
    units = units_of(lines)
    points = measured_points(adaptive, units)
    best_fit_s = sum(s for b, e, s in units.get(0, []))
    units_s = sum(s for item in units.values() for b, e, s in item)
    overhead_s = max(0.0, reduced_cpu - units_s)
    timed = next((line for line in lines if line.startswith("sterfit_scan: timed item")), "")

    report()
    report("reduced run %s: %d points, %.0f s wall on %d workers, %.0f core-s (rusage), of which units %.0f core-s"
           % (reduced, len(adaptive), reduced_wall, args.workers, reduced_cpu, units_s))
    report("  " + timed)
    thrown = sum(p["thrown"] for p in points.values())
    used = sum(p["toys"] for p in points.values())
    points_s = sum(p["core_s"] for p in points.values())
    report("  toys thrown %d, used %d (%.0f %% of a fixed %d per point), %d of them with their Feldman-Cousins fits; "
           "beyond the stops: %.0f core-s"
           % (thrown, used, 100.0 * used / (len(points) * rule["max"]), rule["max"],
              sum(p["fc_toys"] for p in points.values()), sum(p["beyond_s"] for p in points.values())))
    report("  mean core-s per toy used, the units' own fits included: %.3f; per point %.1f"
           % (points_s / max(1, used), points_s / len(points)))

    by_class = {k: [] for k in range(len(bounds))}
    for item, point in points.items():
        by_class[class_of(predicted_toys(small_classes[item], rule), bounds)].append(point)
    full_count = {k: 0 for k in range(len(bounds))}
    for item, row in full_classes.items():
        full_count[class_of(predicted_toys(row, rule), bounds)] += 1

    report()
    report("class (predicted toys)            reduced  mean toys  at max  mean core-s  full grid  core-hours")
    total_s = 0.0
    fallback = False
    for k, name in enumerate(names):
        members = by_class[k] or nearest_members(by_class, k)
        fallback |= not by_class[k] and full_count[k] > 0
        mean_toys = sum(p["toys"] for p in members) / len(members)
        mean_s = sum(p["core_s"] for p in members) / len(members)
        at_max = sum(p["stop"] for p in by_class[k])
        total_s += full_count[k] * mean_s
        report("%-33s %7d %10.0f %7d %12.1f %10d %11.2f%s"
               % (name, len(by_class[k]), mean_toys, at_max, mean_s, full_count[k], full_count[k] * mean_s / 3600,
                  "" if by_class[k] else " *"))
    if fallback:
        report("* no reduced point in this class: the mean of the nearest class with points")
    report("best fit (item 0), measured                                                   %11.2f" % (best_fit_s / 3600))
    report("the run's own overhead (loading, outputs), measured                           %11.2f"
           % (overhead_s / 3600))
    total_s += best_fit_s + overhead_s
    report("total for the full grid of %d points: %.1f core-hours (a fixed %d toys per point: --fixed measures it; "
           "the toys after a method settled cost less than the others)" % (len(full_classes), total_s / 3600, rule["max"]))
    report("(without classes, the reduced run's mean per point times %d points: %.1f core-hours; the classification "
           "run of the full grid took %.0f core-s)" % (len(full_classes), len(full_classes) * points_s / len(points) / 3600,
                                                        full_cpu))

    report()
    for line in toys_table(adaptive):
        report(line)
    report("toys thrown over the plane: " + os.path.join(reduced, "toys_thrown.png"))

    if args.fixed:
        agreement(args, adaptive, rule, len(full_classes), report)


def nearest_members(by_class, k):
    for distance in range(1, len(by_class)):
        for j in (k - distance, k + distance):
            if by_class.get(j):
                return by_class[j]
    sys.exit("estimate_study_cost: the reduced run has no grid point")


def toys_table(adaptive):
    """The toys each point used, mixing upwards, dm2_41 across; * where toys.max was reached."""
    mixing = next(c for c in ("sin2_theta_14", "sin2_2theta_14", "sin2_theta_24") if c in next(iter(adaptive.values())))
    rows = [r for r in adaptive.values()]
    xs = sorted({float(r["dm2_41"]) for r in rows})
    ys = sorted({float(r[mixing]) for r in rows}, reverse=True)
    cell = {(float(r["dm2_41"]), float(r[mixing])): r for r in rows}
    lines = ["toys per point of the reduced run (%s downwards, dm2_41 [eV^2] across; * toys.max reached)" % mixing,
             "%10s " % "" + " ".join("%6.3g" % x for x in xs)]
    for y in ys:
        lines.append("%10.3g " % y + " ".join(
            "%5d%s" % (int(cell[(x, y)]["toys"]), "*" if cell[(x, y)]["toys_stop"] == "1" else " ") for x in xs))
    return lines


def agreement(args, adaptive, rule, full_points, report):
    """Every decision of the adaptive run against a run at a fixed toys.max."""
    fixed_out, lines, fixed_cpu, _ = run_scan(args, "fixed-%d" % args.points,
                                              ["grid.points=%d" % args.points, "toys.min=%d" % rule["max"]], report)
    fixed = read_points(fixed_out)
    fixed_s = sum(s for item, units in units_of(lines).items() if item > 0 for b, e, s in units)
    methods = [m for m, on in (("fc_pvalue", rule["feldman_cousins"]), ("tcls_obs", rule["toy_cls"])) if on]
    errors = {"fc_pvalue": "fc_pvalue_err", "tcls_obs": "tcls_obs_err"}
    compared = differ = differ_away = 0
    for item, row in fixed.items():
        for method in methods:
            for level in rule["levels"]:
                p_fixed, err = float(row[method]), float(row[errors[method]])
                p_adaptive = float(adaptive[item][method])
                compared += 1
                if (p_fixed < 1 - level) != (p_adaptive < 1 - level):
                    differ += 1
                    differ_away += abs(p_fixed - (1 - level)) > 2 * err
    used = sum(int(r["toys"]) for r in adaptive.values())
    report()
    report("against a fixed %d toys per point (%s, %.0f core-s): %d decisions, %d differ, %d of them with the fixed "
           "p-value more than 2 sigma from the level; the adaptive run used %.0f %% of the toys"
           % (rule["max"], fixed_out, fixed_cpu, compared, differ, differ_away, 100.0 * used / (len(fixed) * rule["max"])))
    report("the fixed run's points took %.1f core-s each: %.1f core-hours for the full grid of %d points"
           % (fixed_s / len(fixed), full_points * fixed_s / len(fixed) / 3600, full_points))


def main():
    args = parse_arguments()
    args.out = os.path.abspath(args.out)
    args.config = os.path.abspath(args.config)
    report = Report()
    estimate(args, report)
    with open(os.path.join(args.out, "estimate.txt"), "w") as text:
        text.write("\n".join(report.lines) + "\n")


if __name__ == "__main__":
    main()
